#pragma once

// VornaFacetPane: the filter sidebar: the two folders, then the application
// and priority facets with their counts. It keeps no filter of its own: a
// pick is handed to the window, which changes the inbox's filter and renders
// again; that render hands the sidebar the new facets, and only then do the
// check marks move.

#include <adwaita.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "api/enums.h"
#include "store/inbox.h"

G_BEGIN_DECLS

#define VORNA_TYPE_FACET_PANE (vorna_facet_pane_get_type())
G_DECLARE_FINAL_TYPE(VornaFacetPane, vorna_facet_pane, VORNA, FACET_PANE, AdwBin)

G_END_DECLS

namespace vorna::ui {

// A pick in the sidebar: a folder, an application name or a priority.
struct FacetChoice {
    std::variant<store::InboxFolder, std::string, api::Priority> value;
    bool operator==(const FacetChoice&) const = default;
};

using ChoiceHandler = std::function<void(FacetChoice)>;

// Draws the folders and facet groups of a snapshot: rows are rebuilt only
// when the folders, or a group's kind or keys, changed; otherwise only the
// counts and marks that changed are drawn again.
void facet_pane_render(VornaFacetPane* pane, const store::InboxFacets& facets);

// The pane keeps the first handler it is given.
void facet_pane_set_choice_handler(VornaFacetPane* pane, ChoiceHandler handler);

// For tests: the folder list, the sections box and the empty note.
GtkListBox* facet_pane_folders(VornaFacetPane* pane);
GtkBox* facet_pane_sections(VornaFacetPane* pane);
GtkLabel* facet_pane_empty_note(VornaFacetPane* pane);

}  // namespace vorna::ui
