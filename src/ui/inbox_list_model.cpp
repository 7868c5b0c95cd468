#include "ui/inbox_list_model.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ui/inbox_row_item.h"

namespace {

using vorna::ui::DayFrame;
using vorna::ui::FeedPage;

// A row's item, found again by what it shows: the same notification (id
// and digest), read flag and day give the same item while the frame's time
// texts for it stay the same. The toolkit keeps the widget of an item that a
// change takes out and puts back, so rows that a wide change only moves are
// not bound again.
struct ItemKey {
    std::int64_t id;
    std::uint64_t digest;
    bool read;
    vorna::store::DaySection section;
    bool operator==(const ItemKey&) const = default;
};

struct ItemKeyHash {
    std::size_t operator()(const ItemKey& key) const noexcept {
        return std::hash<std::int64_t>{}(key.id) ^ (key.digest << 3) ^
               (static_cast<std::size_t>(key.read) << 1) ^ (static_cast<std::size_t>(key.section) << 2);
    }
};

struct LiveItem {
    VornaInboxRowItem* item;
    // The time format it was made with.
    const char* time_format;
};

struct ModelState {
    std::shared_ptr<const FeedPage> page;
    std::shared_ptr<const DayFrame> frame;
    // Row items alive now (the toolkit holds them); an item leaves when it
    // is finalized.
    std::unordered_map<ItemKey, LiveItem, ItemKeyHash> live;
    // While a change is told, the list is one page up to `seam` and the
    // other after it. Told from the first splice, the front is `page` and
    // the back `from` from its position `resume`; told from the last, the
    // front is `from` and the back `page` from `resume`.
    std::shared_ptr<const FeedPage> from;
    bool new_front = true;
    std::uint32_t seam = 0;
    std::uint32_t resume = 0;
    std::uint64_t items_made = 0;
    // How much of `page` the list has been told of: all of it, except while
    // a page that replaced the list is told part by part (grow).
    std::uint32_t told = UINT32_MAX;

    const FeedPage& front() const { return new_front ? *page : *from; }
    const FeedPage& back() const { return new_front ? *from : *page; }

    std::uint32_t size() const {
        if (from) return seam + (back().size() - resume);
        return page ? std::min(page->size(), told) : 0;
    }

    // The page and index that `position` reads.
    std::pair<const FeedPage*, std::uint32_t> locate(std::uint32_t position) const {
        if (!from) return {page.get(), position};
        if (position < seam) return {&front(), position};
        return {&back(), position - seam + resume};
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

struct _VornaInboxHeading {
    GObject parent_instance;
    vorna::store::DaySection section;
};

G_DEFINE_FINAL_TYPE(VornaInboxHeading, vorna_inbox_heading, G_TYPE_OBJECT)

static void vorna_inbox_heading_init(VornaInboxHeading* heading) {
    heading->section = vorna::store::DaySection::Earlier;
}

static void vorna_inbox_heading_class_init(VornaInboxHeadingClass* /*klass*/) {}

static void vorna_inbox_list_model_list_init(GListModelInterface* iface);

G_DEFINE_FINAL_TYPE_WITH_CODE(VornaInboxListModel, vorna_inbox_list_model, G_TYPE_OBJECT,
                              G_IMPLEMENT_INTERFACE(G_TYPE_LIST_MODEL, vorna_inbox_list_model_list_init))

namespace {

struct Forget {
    GWeakRef model;
    ItemKey key;
};

// Called when a remembered item is finalized.
void forget_item(gpointer data, GObject* item) {
    auto* forget = static_cast<Forget*>(data);
    if (g_autoptr(GObject) model = static_cast<GObject*>(g_weak_ref_get(&forget->model))) {
        auto& live = VORNA_INBOX_LIST_MODEL(model)->state->live;
        if (const auto found = live.find(forget->key);
            found != live.end() && static_cast<gpointer>(found->second.item) == static_cast<gpointer>(item)) {
            live.erase(found);
        }
    }
    g_weak_ref_clear(&forget->model);
    delete forget;
}

void remember_item(VornaInboxListModel* model, const ItemKey& key, VornaInboxRowItem* item,
                   const char* time_format) {
    auto* forget = new Forget{{}, key};
    g_weak_ref_init(&forget->model, model);
    g_object_weak_ref(G_OBJECT(item), forget_item, forget);
    model->state->live[key] = LiveItem{item, time_format};
}

}  // namespace

static GType list_item_type(GListModel* /*list*/) {
    return G_TYPE_OBJECT;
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
    if (entry.heading()) {
        auto* heading = VORNA_INBOX_HEADING(g_object_new(VORNA_TYPE_INBOX_HEADING, nullptr));
        heading->section = entry.section;
        return heading;
    }
    const vorna::ui::FeedRow& row = page->row(index);
    const ItemKey key{row.id, row.digest, entry.read, entry.section};
    const char* time_format = vorna::ui::time_format_msgid(entry.section, *state.frame, row.date);
    if (const auto found = state.live.find(key);
        found != state.live.end() && std::strcmp(found->second.time_format, time_format) == 0) {
        return g_object_ref(found->second.item);
    }
    // The item keeps what it needs to read its row and the frame, not the
    // page: an item on screen must not keep a whole old page alive.
    VornaInboxRowItem* item = vorna::ui::inbox_row_item_new_deferred(
        [shown = vorna::ui::feed_row_shown(*page, index), frame = state.frame]() {
            return vorna::ui::rendered_feed_row(shown, *frame);
        });
    remember_item(VORNA_INBOX_LIST_MODEL(list), key, item, time_format);
    return item;
}

static void vorna_inbox_list_model_list_init(GListModelInterface* iface) {
    iface->get_item_type = list_item_type;
    iface->get_n_items = list_n_items;
    iface->get_item = list_get_item;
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
                                                      const FeedDiff& diff, std::uint32_t first_part) {
    ModelState& state = *model->state;
    // The diff leads from the whole page shown: the rest of it is told
    // first. A page that changes no row leaves the rest to come as before.
    if (!diff.replace && !diff.splices.empty()) inbox_list_model_grow(model, UINT32_MAX);
    const std::uint32_t old_size = state.size();
    std::shared_ptr<const FeedPage> before = std::move(state.page);
    const std::shared_ptr<const FeedPage> shown =
        before ? before : std::shared_ptr<const FeedPage>(std::shared_ptr<const FeedPage>{}, &empty_page());
    state.page = std::move(page);
    // Items made in another zone or clock format are not found again (their
    // times read otherwise); within one day's frame only the format says.
    if (state.frame && frame && !day_frame_eq(*state.frame, *frame)) state.live.clear();
    state.frame = std::move(frame);
    GListModel* list = G_LIST_MODEL(model);

    if (diff.replace) {
        // Everything goes, then everything comes: told as two changes, the
        // toolkit never looks for the rows it tracks among 100,000 new ones.
        state.from = shown;
        state.new_front = false;
        state.seam = 0;
        state.resume = state.page->size();
        if (old_size > 0) g_list_model_items_changed(list, 0, old_size, 0);
        state.from.reset();
        state.told = first_part;
        if (state.size() > 0) g_list_model_items_changed(list, 0, 0, state.size());
        return before;
    }

    // A row the list binds while the splices are told should be one it
    // keeps. When rows mostly go, the splices are told from the last to the
    // first: rows after the one being changed are then already final, and
    // none moves into view only to be taken out by a later splice. When rows
    // mostly come, from the first: rows before it are final, and none is
    // pushed into view only to be pushed out again.
    std::vector<std::uint32_t> old_positions;
    old_positions.reserve(diff.splices.size());
    std::int64_t moved = 0;
    std::uint64_t removed = 0;
    std::uint64_t added = 0;
    for (const Splice& splice : diff.splices) {
        old_positions.push_back(static_cast<std::uint32_t>(splice.position - moved));
        moved += static_cast<std::int64_t>(splice.added) - static_cast<std::int64_t>(splice.removed);
        removed += splice.removed;
        added += splice.added;
    }
    if (static_cast<std::int64_t>(shown->size()) + moved != static_cast<std::int64_t>(state.page->size())) {
        g_critical("%s", "the splices do not lead to the page shown");
    }
    state.from = shown;
    if (removed > added) {
        state.new_front = false;
        state.seam = shown->size();
        state.resume = state.page->size();
        for (std::size_t k = diff.splices.size(); k-- > 0;) {
            const Splice& splice = diff.splices[k];
            state.seam = old_positions[k];
            state.resume = splice.position;
            g_list_model_items_changed(list, old_positions[k], splice.removed, splice.added);
        }
    } else {
        state.new_front = true;
        state.seam = 0;
        state.resume = 0;
        for (std::size_t k = 0; k < diff.splices.size(); ++k) {
            const Splice& splice = diff.splices[k];
            state.seam = splice.position + splice.added;
            state.resume = old_positions[k] + splice.removed;
            g_list_model_items_changed(list, splice.position, splice.removed, splice.added);
        }
    }
    state.from.reset();
    return before;
}

bool inbox_list_model_grow(VornaInboxListModel* model, std::uint32_t rows) {
    ModelState& state = *model->state;
    if (!state.page || state.from) return false;
    const std::uint32_t told = state.size();
    const std::uint32_t whole = state.page->size();
    state.told = rows >= whole - told ? UINT32_MAX : told + rows;
    if (state.size() > told) g_list_model_items_changed(G_LIST_MODEL(model), told, 0, state.size() - told);
    return state.size() < whole;
}

store::DaySection inbox_heading_section(VornaInboxHeading* heading) {
    return heading->section;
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
    const auto position = state.page->position_of(id);
    if (position && *position >= state.size()) return std::nullopt;
    return position;
}

std::uint64_t inbox_list_model_items_made(VornaInboxListModel* model) {
    return model->state->items_made;
}

}  // namespace vorna::ui
