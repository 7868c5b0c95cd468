#pragma once

// VornaFacetPane: the filter sidebar: folders, then the application and
// priority facets with their counts.

#include <adwaita.h>

#include <functional>
#include <string>
#include <variant>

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

// Draws the folders and facet groups of a snapshot.
void facet_pane_render(VornaFacetPane* pane, const store::InboxFacets& facets);

// The pane keeps the first handler it is given.
void facet_pane_set_choice_handler(VornaFacetPane* pane, ChoiceHandler handler);

}  // namespace vorna::ui
