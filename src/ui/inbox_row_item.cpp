/*
 * Carries one `Rendered` inside a GObject, either given at construction or worked out on the first
 * read. `inbox_row_item_rendered` is the single way to the record: it runs a deferred maker once,
 * keeps the result and hands out the same record from then on.
 */
#include "ui/inbox_row_item.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

struct _VornaInboxRowItem {
    GObject parent_instance;
};

namespace {

struct VornaInboxRowItemPrivate {
    // Empty only while a deferred item waits for its first read.
    std::optional<vorna::ui::Rendered> rendered;
    // Set by the deferred constructor until the record is first read.
    std::function<vorna::ui::Rendered()> make;
};

}  // namespace

G_DEFINE_FINAL_TYPE_WITH_PRIVATE(VornaInboxRowItem, vorna_inbox_row_item, G_TYPE_OBJECT)

namespace {

VornaInboxRowItemPrivate* private_of(VornaInboxRowItem* self) {
    return static_cast<VornaInboxRowItemPrivate*>(vorna_inbox_row_item_get_instance_private(self));
}

}  // namespace

static void vorna_inbox_row_item_init(VornaInboxRowItem* self) {
    new (private_of(self)) VornaInboxRowItemPrivate();
}

// An item that was never read still holds its maker here; destroying the private data releases
// whatever the maker captured.
static void vorna_inbox_row_item_finalize(GObject* object) {
    std::destroy_at(private_of(VORNA_INBOX_ROW_ITEM(object)));
    G_OBJECT_CLASS(vorna_inbox_row_item_parent_class)->finalize(object);
}

static void vorna_inbox_row_item_class_init(VornaInboxRowItemClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = vorna_inbox_row_item_finalize;
}

namespace vorna::ui {

VornaInboxRowItem* inbox_row_item_new(Rendered rendered) {
    auto* item = VORNA_INBOX_ROW_ITEM(g_object_new(VORNA_TYPE_INBOX_ROW_ITEM, nullptr));
    auto* priv = private_of(item);
    if (priv->rendered) g_error("%s", "a fresh item has nothing in it");
    priv->rendered = std::move(rendered);
    return item;
}

// `make` runs at the first read, perhaps long after this call, so what it captures has to stay
// valid until then. An empty function is accepted here but stops the program when the record is
// read.
VornaInboxRowItem* inbox_row_item_new_deferred(std::function<Rendered()> make) {
    auto* item = VORNA_INBOX_ROW_ITEM(g_object_new(VORNA_TYPE_INBOX_ROW_ITEM, nullptr));
    auto* priv = private_of(item);
    if (priv->rendered || priv->make) g_error("%s", "a fresh item has nothing in it");
    priv->make = std::move(make);
    return item;
}

const Rendered& inbox_row_item_rendered(VornaInboxRowItem* item) {
    auto* priv = private_of(item);
    if (!priv->rendered && priv->make) {
        priv->rendered = priv->make();
        // Dropped once the record is stored, which frees the captures and keeps the maker from
        // running again.
        priv->make = nullptr;
    }
    if (!priv->rendered) g_error("%s", "an inbox row item's record is set at construction");
    return *priv->rendered;
}

}  // namespace vorna::ui
