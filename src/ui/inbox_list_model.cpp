#include "ui/inbox_list_model.h"

#include <new>
#include <utility>

#include "ui/inbox_row_item.h"

namespace {

using vorna::ui::DayFrame;
using vorna::ui::FeedPage;

struct ModelState {
    std::shared_ptr<const FeedPage> page;
    std::shared_ptr<const DayFrame> frame;
    // While a change is told: positions below `prefix` come from `page`,
    // the rest from `from`, starting at its position `resume`.
    std::shared_ptr<const FeedPage> from;
    std::uint32_t prefix = 0;
    std::uint32_t resume = 0;
    std::uint64_t items_made = 0;

    std::uint32_t size() const {
        if (from) return prefix + (from->size() - resume);
        return page ? page->size() : 0;
    }

    // The page and index that `position` reads.
    std::pair<const FeedPage*, std::uint32_t> locate(std::uint32_t position) const {
        if (from && position >= prefix) return {from.get(), position - prefix + resume};
        return {page.get(), position};
    }
};

const FeedPage& empty_page() {
    static const FeedPage page = [] {
        FeedPage made;
        made.base = std::make_shared<const vorna::ui::FeedBase>();
        return made;
    }();
    return page;
}

}  // namespace

struct _VornaInboxListModel {
    GObject parent_instance;
    ModelState* state;
};

static void vorna_inbox_list_model_list_init(GListModelInterface* iface);
static void vorna_inbox_list_model_section_init(GtkSectionModelInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(VornaInboxListModel, vorna_inbox_list_model, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, vorna_inbox_list_model_list_init)
                                  G_IMPLEMENT_INTERFACE(GTK_TYPE_SECTION_MODEL,
                                                        vorna_inbox_list_model_section_init))

static GType list_item_type(GListModel* /*list*/) {
    return VORNA_TYPE_INBOX_ROW_ITEM;
}

static guint list_n_items(GListModel* list) {
    return VORNA_INBOX_LIST_MODEL(list)->state->size();
}

static gpointer list_get_item(GListModel* list, guint position) {
    ModelState& state = *VORNA_INBOX_LIST_MODEL(list)->state;
    if (position >= state.size()) return nullptr;
    const auto [page, index] = state.locate(position);
    const vorna::ui::FeedEntry entry = page->entries[index];
    ++state.items_made;
    // The item keeps its row and the frame, not the page: an item on screen
    // must not keep a whole old page alive.
    return vorna::ui::inbox_row_item_new_deferred(
        [row = page->row_handle(index), entry, frame = state.frame]() {
            return vorna::ui::rendered_from_source(row->source(entry.read), entry.section, *frame);
        });
}

static void vorna_inbox_list_model_list_init(GListModelInterface* iface) {
    iface->get_item_type = list_item_type;
    iface->get_n_items = list_n_items;
    iface->get_item = list_get_item;
}

namespace {

// The run of rows of one day around `index` in `page`, cut to [low, high).
std::pair<std::uint32_t, std::uint32_t> day_run(const FeedPage& page, std::uint32_t index, std::uint32_t low,
                                                std::uint32_t high) {
    const auto day = static_cast<std::size_t>(page.entries[index].section);
    return {std::max(page.section_starts[day], low), std::min(page.section_starts[day + 1], high)};
}

}  // namespace

static void section_get_section(GtkSectionModel* section_model, guint position, guint* out_start,
                                guint* out_end) {
    const ModelState& state = *VORNA_INBOX_LIST_MODEL(section_model)->state;
    const std::uint32_t size = state.size();
    if (position >= size) {
        *out_start = size;
        *out_end = G_MAXUINT;
        return;
    }
    if (!state.from) {
        const auto [start, end] = day_run(*state.page, position, 0, size);
        *out_start = start;
        *out_end = end;
        return;
    }
    // The new page's part, then the old page's; a day's run may go on
    // across the seam.
    const FeedPage& front = *state.page;
    const FeedPage& back = *state.from;
    const std::uint32_t seam = state.prefix;
    const auto day_of = [&](std::uint32_t at) {
        const auto [page, index] = state.locate(at);
        return page->entries[index].section;
    };
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (position < seam) {
        const auto run = day_run(front, position, 0, seam);
        start = run.first;
        end = run.second;
        if (end == seam && seam < size && day_of(seam) == day_of(position)) {
            end = seam + (day_run(back, state.resume, state.resume, back.size()).second - state.resume);
        }
    } else {
        const std::uint32_t index = position - seam + state.resume;
        const auto run = day_run(back, index, state.resume, back.size());
        start = run.first - state.resume + seam;
        end = run.second - state.resume + seam;
        if (start == seam && seam > 0 && day_of(seam - 1) == day_of(position)) {
            start = day_run(front, seam - 1, 0, seam).first;
        }
    }
    *out_start = start;
    *out_end = end;
}

static void vorna_inbox_list_model_section_init(GtkSectionModelInterface* iface) {
    iface->get_section = section_get_section;
}

static void vorna_inbox_list_model_init(VornaInboxListModel* model) {
    model->state = new ModelState();
}

static void vorna_inbox_list_model_finalize(GObject* object) {
    auto* model = VORNA_INBOX_LIST_MODEL(object);
    delete model->state;
    model->state = nullptr;
    G_OBJECT_CLASS(vorna_inbox_list_model_parent_class)->finalize(object);
}

static void vorna_inbox_list_model_class_init(VornaInboxListModelClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vorna_inbox_list_model_finalize;
}

namespace vorna::ui {

VornaInboxListModel* inbox_list_model_new() {
    return VORNA_INBOX_LIST_MODEL(g_object_new(VORNA_TYPE_INBOX_LIST_MODEL, nullptr));
}

std::shared_ptr<const FeedPage> inbox_list_model_page(VornaInboxListModel* model) {
    return model->state->page;
}

std::shared_ptr<const DayFrame> inbox_list_model_frame(VornaInboxListModel* model) {
    return model->state->frame;
}

std::shared_ptr<const FeedPage> inbox_list_model_show(VornaInboxListModel* model,
                                                      std::shared_ptr<const FeedPage> page,
                                                      std::shared_ptr<const DayFrame> frame,
                                                      const FeedDiff& diff) {
    ModelState& state = *model->state;
    std::shared_ptr<const FeedPage> before = std::move(state.page);
    const std::shared_ptr<const FeedPage> shown =
        before ? before : std::shared_ptr<const FeedPage>(std::shared_ptr<const FeedPage>{}, &empty_page());
    state.page = std::move(page);
    state.frame = std::move(frame);
    GListModel* list = G_LIST_MODEL(model);

    if (diff.replace) {
        // Everything goes, then everything comes: told as two changes, the
        // toolkit never looks for the rows it tracks among 100,000 new ones.
        const std::uint32_t old_size = shown->size();
        state.from = std::shared_ptr<const FeedPage>(std::shared_ptr<const FeedPage>{}, &empty_page());
        state.prefix = 0;
        state.resume = 0;
        if (old_size > 0) g_list_model_items_changed(list, 0, old_size, 0);
        state.from.reset();
        if (state.page->size() > 0) g_list_model_items_changed(list, 0, 0, state.page->size());
        return before;
    }

    state.from = shown;
    state.prefix = 0;
    state.resume = 0;
    for (const Splice& splice : diff.splices) {
        // Rows between the last splice and this one are the same in both.
        const std::uint32_t old_at = state.resume + (splice.position - state.prefix);
        state.prefix = splice.position + splice.added;
        state.resume = old_at + splice.removed;
        g_list_model_items_changed(list, splice.position, splice.removed, splice.added);
    }
    if (state.prefix + (state.from->size() - state.resume) != state.page->size()) {
        g_critical("%s", "the splices do not lead to the page shown");
    }
    state.from.reset();
    return before;
}

std::optional<std::int64_t> inbox_list_model_id_at(VornaInboxListModel* model, guint position) {
    const ModelState& state = *model->state;
    if (position >= state.size()) return std::nullopt;
    const auto [page, index] = state.locate(position);
    return page->id_at(index);
}

std::optional<guint> inbox_list_model_position_of(VornaInboxListModel* model, std::int64_t id) {
    const ModelState& state = *model->state;
    if (!state.page || state.from) return std::nullopt;
    return state.page->position_of(id);
}

std::uint64_t inbox_list_model_items_made(VornaInboxListModel* model) {
    return model->state->items_made;
}

}  // namespace vorna::ui
