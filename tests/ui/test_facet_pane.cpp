// The facet sidebar with facets from the real store and Inbox: folder rows
// and their counts, the application and priority sections in the inbox
// model's order with counts or check marks, rows rebuilt only when the keys
// change, folded sections staying folded, picks handed over as choices, the
// note when there is nothing to filter by, and counts that stay the same
// whatever the filter.

#include <adwaita.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "store/inbox.h"
#include "store/store_opening.h"
#include "store/sync_apply.h"
#include "ui/facet_pane.h"
#include "ui_harness.h"

namespace vorna::ui {
namespace {

using api::Priority;
using test::ui::UiTest;

// The id is also added to the date as seconds, so a higher id is a later notification: note(2,
// ...) is one second after note(1, ...).
api::SyncOp note(std::int64_t id, const std::string& application, Priority priority) {
    return api::SyncOp{
        .entity = "notification",
        .id = id,
        .notification =
            api::Notification{
                .application = application,
                .date = api::UtcInstant{1'773'792'000 + id, 0},
                .description = std::nullopt,
                .event = "Event",
                .id = id,
                .priority = priority,
                .source_id = std::nullopt,
                .url = std::nullopt,
            },
        .op = "upsert",
    };
}

bool is_image(GtkWidget* widget) {
    return GTK_IS_IMAGE(widget);
}

std::string label_text(GtkWidget* widget) {
    return GTK_IS_LABEL(widget) ? gtk_label_get_text(GTK_LABEL(widget)) : std::string();
}

// The parts of one sidebar row: its label and what its trailing slot shows.
struct RowParts {
    // Stays null for a row with two children instead of three, which is how the tests tell a row
    // without a mark.
    GtkWidget* leading = nullptr;
    GtkWidget* label = nullptr;
    // The child of the row's AdwBin, not the bin itself: a label for a count, an image for a check
    // mark, null when the bin is empty.
    GtkWidget* trailing = nullptr;
};

// Finds the parts by their place from the end: the last child is the bin, the one before it the
// label. That holds with or without a leading mark. The row box must have at least two children,
// since size() - 2 is unsigned and would wrap.
RowParts parts_of(GtkListBoxRow* row) {
    RowParts parts;
    GtkWidget* box = gtk_list_box_row_get_child(row);
    std::vector<GtkWidget*> children;
    for (GtkWidget* child = gtk_widget_get_first_child(box); child != nullptr;
         child = gtk_widget_get_next_sibling(child))
        children.push_back(child);
    if (children.size() == 3) parts.leading = children[0];
    parts.label = children[children.size() - 2];
    parts.trailing = adw_bin_get_child(ADW_BIN(children.back()));
    return parts;
}

// The sections box holds a header button and a revealer per section.
struct Section {
    // These pointers are borrowed from the pane and are good only until it builds its sections
    // anew; fetch them again with sections_of after a render that may do so.
    GtkButton* header;
    GtkRevealer* revealer;
    GtkListBox* list;
};

// Steps through the children two at a time, header then revealer, so four children give two
// sections. The list is the revealer's only child and is there even while the section is folded.
std::vector<Section> sections_of(VornaFacetPane* pane) {
    std::vector<Section> sections;
    GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(facet_pane_sections(pane)));
    while (child != nullptr) {
        GtkWidget* revealer = gtk_widget_get_next_sibling(child);
        sections.push_back(Section{GTK_BUTTON(child), GTK_REVEALER(revealer),
                                   GTK_LIST_BOX(gtk_revealer_get_child(GTK_REVEALER(revealer)))});
        child = gtk_widget_get_next_sibling(revealer);
    }
    return sections;
}

std::vector<GtkListBoxRow*> rows_of(GtkListBox* list) {
    std::vector<GtkListBoxRow*> rows;
    // gtk_list_box_get_row_at_index returns null past the last row, which ends the loop; an empty
    // list gives an empty vector.
    for (int i = 0; GtkListBoxRow* row = gtk_list_box_get_row_at_index(list, i); ++i) rows.push_back(row);
    return rows;
}

::testing::AssertionResult checked(GtkWidget* widget, bool value) {
    // GTK returns null when the state matches and otherwise a newly allocated text saying what
    // differs. The text is copied into the failure message before g_autofree releases it.
    g_autofree char* error =
        gtk_test_accessible_check_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_CHECKED,
                                        value ? GTK_ACCESSIBLE_TRISTATE_TRUE : GTK_ACCESSIBLE_TRISTATE_FALSE);
    if (error == nullptr) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error;
}

// Gives each test its own in-memory store, inbox and pane. Nothing here connects the pane to the
// store: it learns of a change only when render() hands it the facets.
class FacetPaneTest : public UiTest {
  protected:
    void SetUp() override {
        UiTest::SetUp();
        auto opened = store::open_memory_store();
        ASSERT_TRUE(opened.has_value());
        store_ = *opened;
        inbox_ = store::inbox_new(store_);
        pane_ = VORNA_FACET_PANE(g_object_new(VORNA_TYPE_FACET_PANE, nullptr));
        window_ = test::ui::show_in_window(GTK_WIDGET(pane_), 320, 700);
    }
    void TearDown() override {
        // Undoes SetUp in reverse: the window with the pane goes first, then the base class tears
        // down its own part.
        gtk_window_destroy(window_);
        UiTest::TearDown();
    }

    void apply(const std::vector<api::SyncOp>& ops,
               std::optional<std::int64_t> read_watermark = std::nullopt) {
        // A failed ASSERT returns from this helper only, so the calling test would carry on with
        // the store as it was.
        ASSERT_TRUE(
            store::apply_sync_page(*store_, ops, "c", store::SyncWatermarks{.read_watermark = read_watermark})
                .has_value());
    }

    // Loads the page anew on each call, so results taken before and after a filter change can be
    // compared.
    store::InboxFacets facets() { return store::inbox_load_page(*inbox_).value().facets; }

    void render() {
        facet_pane_render(pane_, facets());
        test::ui::drain();
    }

    store::StoreHandle store_;
    store::InboxHandle inbox_;
    VornaFacetPane* pane_ = nullptr;
    GtkWindow* window_ = nullptr;
};

// Covers the first render from end to end, starting from a pane that has not been given any
// facets.
TEST_F(FacetPaneTest, ShowsTheFoldersAndFacetsInTheInboxModelsOrder) {
    // Before any render: no rows, the note.
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(facet_pane_empty_note(pane_))));
    EXPECT_TRUE(rows_of(facet_pane_folders(pane_)).empty());

    // Two notes for Mail and one for each other application give the counts 2, 1, 1. The watermark
    // 1 marks only id 1 as read, hence 4 in Inbox and 3 in Unread below. The tab and the double
    // space in the last name are there on purpose.
    apply({note(1, "Mail", Priority::High), note(2, "Mail", Priority::Normal),
           note(3, "Build", Priority::Emergency), note(4, "Backups  \tnightly", Priority::High)},
          1);
    render();
    const auto folders = rows_of(facet_pane_folders(pane_));
    ASSERT_EQ(folders.size(), 2U);
    EXPECT_EQ(label_text(parts_of(folders[0]).label), "Inbox");
    EXPECT_EQ(label_text(parts_of(folders[0]).trailing), "4");
    EXPECT_EQ(label_text(parts_of(folders[1]).label), "Unread");
    EXPECT_EQ(label_text(parts_of(folders[1]).trailing), "3");
    // The filter has not been touched, so the selection has to follow the inbox's starting folder.
    EXPECT_EQ(gtk_list_box_get_selected_row(facet_pane_folders(pane_)), folders[0]);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(facet_pane_empty_note(pane_))));

    const auto sections = sections_of(pane_);
    ASSERT_EQ(sections.size(), 2U);
    const auto applications = rows_of(sections[0].list);
    ASSERT_EQ(applications.size(), 3U);
    // By count, then by name; runs of white space shown as one space, the
    // name isolated from the interface's direction.
    EXPECT_EQ(label_text(parts_of(applications[0]).label), "\u200E\u2068Mail\u2069");
    EXPECT_EQ(label_text(parts_of(applications[0]).trailing), "2");
    EXPECT_EQ(label_text(parts_of(applications[1]).label), "\u200E\u2068Backups nightly\u2069");
    EXPECT_EQ(label_text(parts_of(applications[2]).label), "\u200E\u2068Build\u2069");
    // Assistive technology gets the name with its white space folded but without the direction
    // characters. Null means that the property matches.
    g_autofree char* plain = gtk_test_accessible_check_property(
        GTK_ACCESSIBLE(applications[1]), GTK_ACCESSIBLE_PROPERTY_LABEL, "Backups nightly");
    EXPECT_EQ(plain, nullptr) << plain;
    EXPECT_EQ(parts_of(applications[0]).leading, nullptr) << "no mark for an application";

    const auto priorities = rows_of(sections[1].list);
    // Only priorities that occur get a row, and their order is by rank, not by count: High has 2
    // notifications but comes after Emergency with 1.
    ASSERT_EQ(priorities.size(), 3U);
    // The three arrays are read with the same index as the rows, so an added priority needs an
    // entry in each.
    const char* names[] = {"Emergency", "High", "Normal"};
    const char* glyphs[] = {"\u2191\u2191", "\u2191", "\u2014"};
    const char* styles[] = {"error", "warning", "dim-label"};
    for (std::size_t i = 0; i < priorities.size(); ++i) {
        const RowParts parts = parts_of(priorities[i]);
        EXPECT_EQ(label_text(parts.label), names[i]);
        ASSERT_NE(parts.leading, nullptr);
        EXPECT_EQ(label_text(parts.leading), glyphs[i]);
        EXPECT_TRUE(gtk_widget_has_css_class(parts.leading, "vorna-priority-mark"));
        EXPECT_TRUE(gtk_widget_has_css_class(parts.leading, styles[i]));
        EXPECT_TRUE(checked(GTK_WIDGET(priorities[i]), false));
    }
    // The marks line up: one size group gives them one width.
    EXPECT_EQ(gtk_widget_get_width(parts_of(priorities[0]).leading),
              gtk_widget_get_width(parts_of(priorities[2]).leading));
}

TEST_F(FacetPaneTest, CountsStayWhateverTheFilterAndOnlyTheMarksMove) {
    apply({note(1, "Mail", Priority::High), note(2, "Mail", Priority::Normal),
           note(3, "Build", Priority::High)});
    render();
    const auto before = sections_of(pane_);
    // Kept to compare widget identity after the second render; a row built anew would have another
    // address.
    const auto mail_row = rows_of(before[0].list)[0];
    const store::InboxFacets unfiltered = facets();

    // Application, priority, search and folder are all set, and together they match no
    // notification. Facet counts taken from the filtered rows would therefore drop to 0 and show
    // up in the loop below.
    store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Mail"));
    store::inbox_toggle_facet(*inbox_, store::FacetKey::priority(Priority::High));
    store::inbox_set_search_text(*inbox_, "nothing");
    store::inbox_set_folder(*inbox_, store::InboxFolder::Unread);
    const store::InboxFacets filtered = facets();
    // The indexes come from the unfiltered facets and are used on the filtered ones too, so groups
    // and entries must keep their number and order as well as their counts.
    for (std::size_t g = 0; g < unfiltered.groups.size(); ++g) {
        for (std::size_t e = 0; e < unfiltered.groups[g].entries.size(); ++e) {
            EXPECT_EQ(filtered.groups[g].entries[e].count, unfiltered.groups[g].entries[e].count);
            EXPECT_EQ(filtered.groups[g].entries[e].key, unfiltered.groups[g].entries[e].key);
        }
    }
    render();
    // Has to come before any use of mail_row, which could point to a destroyed widget if the rows
    // had been replaced.
    const auto after = sections_of(pane_);
    // Same keys: the same row widgets, redrawn where the mark moved.
    ASSERT_EQ(rows_of(after[0].list)[0], mail_row);
    // The check mark takes the place of the count in a selected row; Build, not selected, still
    // shows its 1.
    EXPECT_TRUE(is_image(parts_of(mail_row).trailing));
    EXPECT_TRUE(checked(GTK_WIDGET(mail_row), true));
    EXPECT_EQ(label_text(parts_of(rows_of(after[0].list)[1]).trailing), "1");
    EXPECT_TRUE(checked(GTK_WIDGET(rows_of(after[0].list)[1]), false));
    // The folder was changed on the inbox, not by a click, so the selection has to come from the
    // rendered facets.
    EXPECT_EQ(gtk_list_box_get_selected_row(facet_pane_folders(pane_)),
              rows_of(facet_pane_folders(pane_))[1]);
}

TEST_F(FacetPaneTest, ASelectedApplicationWithoutRowsKeepsItsRowUntilDeselected) {
    apply({note(1, "Mail", Priority::Normal)});
    // No notification has this application. Its row exists only because the filter names it, so
    // the user can still deselect it.
    store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Gone"));
    render();
    auto applications = rows_of(sections_of(pane_)[0].list);
    ASSERT_EQ(applications.size(), 2U);
    EXPECT_EQ(label_text(parts_of(applications[1]).label), "\u200E\u2068Gone\u2069");
    EXPECT_TRUE(is_image(parts_of(applications[1]).trailing));
    // Toggling the same key again deselects it, and with neither a notification nor a selection
    // left the row goes.
    store::inbox_toggle_facet(*inbox_, store::FacetKey::application("Gone"));
    render();
    EXPECT_EQ(rows_of(sections_of(pane_)[0].list).size(), 1U);
}

TEST_F(FacetPaneTest, AFoldedSectionStaysFoldedWhenTheSectionsAreRebuilt) {
    apply({note(1, "Mail", Priority::Normal)});
    render();
    Section applications = sections_of(pane_)[0];
    // Emitting the signal runs the header's click handler at once, without pointer input.
    g_signal_emit_by_name(applications.header, "clicked");
    // This reads the state asked for, not the progress of the animation, so there is no need to
    // wait for it.
    EXPECT_FALSE(gtk_revealer_get_reveal_child(applications.revealer));
    g_autofree char* folded = gtk_test_accessible_check_state(GTK_ACCESSIBLE(applications.header),
                                                              GTK_ACCESSIBLE_STATE_EXPANDED, FALSE);
    EXPECT_EQ(folded, nullptr) << folded;

    // A new application: both sections are built anew, still folded.
    apply({note(2, "Build", Priority::High)});
    render();
    const auto rebuilt = sections_of(pane_);
    ASSERT_EQ(rebuilt.size(), 2U);
    // Only the addresses are compared; the old list may be gone by now and must not be looked
    // into.
    EXPECT_NE(rebuilt[0].list, applications.list);
    EXPECT_FALSE(gtk_revealer_get_reveal_child(rebuilt[0].revealer));
    // Folding is kept per section: the priorities were not folded and must not take over the state
    // of the applications.
    EXPECT_TRUE(gtk_revealer_get_reveal_child(rebuilt[1].revealer));
    g_signal_emit_by_name(rebuilt[0].header, "clicked");
    EXPECT_TRUE(gtk_revealer_get_reveal_child(rebuilt[0].revealer));
}

TEST_F(FacetPaneTest, PicksAreHandedOverAsChoices) {
    apply({note(1, "Mail", Priority::High), note(2, "Build", Priority::High)});
    render();
    const auto sections = sections_of(pane_);
    // Without a handler a pick goes nowhere.
    g_signal_emit_by_name(facet_pane_folders(pane_), "row-activated", rows_of(facet_pane_folders(pane_))[1]);

    std::vector<FacetChoice> choices;
    // The handler only records the picks and leaves the inbox alone, so the sections fetched above
    // stay valid through the three emissions.
    facet_pane_set_choice_handler(pane_, [&](FacetChoice choice) { choices.push_back(std::move(choice)); });
    // A second handler is dropped.
    facet_pane_set_choice_handler(pane_,
                                  [](const FacetChoice&) { FAIL() << "the second handler was called"; });

    g_signal_emit_by_name(facet_pane_folders(pane_), "row-activated", rows_of(facet_pane_folders(pane_))[1]);
    // Build and Mail both count 1, so Build comes first by name and index 1 is Mail.
    g_signal_emit_by_name(sections[0].list, "row-activated", rows_of(sections[0].list)[1]);
    g_signal_emit_by_name(sections[1].list, "row-activated", rows_of(sections[1].list)[0]);
    const std::vector<FacetChoice> expected = {
        FacetChoice{store::InboxFolder::Unread},
        FacetChoice{std::string("Mail")},
        FacetChoice{Priority::High},
    };
    // A choice carries the plain value: the application is "Mail", without the direction
    // characters its label has.
    EXPECT_EQ(choices, expected);
    // Re-selecting the folder row on a render picks nothing.
    render();
    EXPECT_EQ(choices.size(), expected.size());
}

TEST_F(FacetPaneTest, NothingToFilterByShowsTheNote) {
    // Even with an empty store a render adds the two folder rows; only the facet sections are left
    // out.
    render();
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(facet_pane_empty_note(pane_))));
    EXPECT_STREQ(gtk_label_get_text(facet_pane_empty_note(pane_)),
                 "Applications and priorities to filter by show up here once notifications arrive.");
    EXPECT_TRUE(sections_of(pane_).empty());
    const auto folders = rows_of(facet_pane_folders(pane_));
    ASSERT_EQ(folders.size(), 2U);
    // The bin itself is still there, since parts_of reads it; it is the child that is missing.
    EXPECT_EQ(parts_of(folders[0]).trailing, nullptr) << "a count of 0 is not shown";
    apply({note(1, "Mail", Priority::Normal)});
    render();
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(facet_pane_empty_note(pane_))));
    // One notification is enough for both sections, as it brings an application and a priority.
    EXPECT_EQ(sections_of(pane_).size(), 2U);
}

}  // namespace
}  // namespace vorna::ui
