// The tour state: which catalogue the program accepts (its own revision and
// release sequence only), the first-run baseline, the offer rule with every
// condition that holds it back, and what closing a tour records. The
// catalogue is the one in the program's resource bundle, registered here as
// the program registers it.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config.h"
#include "desktop/preferences.h"
#include "host/tour_state.h"
extern "C" {
#include "vorna-resources.h"
}

namespace vorna::host {
namespace {

// In catalogue order, which the comparisons with `ids_of` rely on.
const std::vector<std::string> kReleaseIds = {"2.0.sources", "2.0.destinations", "2.0.notifications",
                                              "2.0.inbox"};

// Reads the catalogue as text from the source tree, since the acceptance test has to edit it; the
// tests of the tour state use the copy in the resource bundle. A file that cannot be read gives an
// empty string, which the caller must check.
std::string built_in_catalogue() {
    const char* root = std::getenv("VORNA_SOURCE_ROOT");
    // Without the variable the path is relative to the working directory.
    std::ifstream file(std::string(root != nullptr ? root : ".") + "/resources/whats-new.json",
                       std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    return content.str();
}

std::vector<std::string> ids_of(const TourPages& pages) {
    std::vector<std::string> ids;
    for (const auto& page : pages) ids.push_back(page.id);
    return ids;
}

// The first occurrence of `from` replaced; the test fails when it is missing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    // A fatal assertion cannot be used in a function that returns a value, so the failure is
    // recorded and the text comes back unchanged. The guard below keeps `replace` from throwing on
    // a position that was not found.
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The one combination that lets an offer through: mapped, signed in and no dialog in the way.
// Tests that expect an empty claim use it too, so that the window cannot be the reason.
TourOfferWindow signed_in_window() {
    return TourOfferWindow{
        .mapped = true, .view = SessionView{SessionView::SignedIn{}}, .showing_dialog = false};
}

TEST(WhatsNewCatalogAcceptance, OnlyTheProgramsRevisionAndReleaseSequencePass) {
    const std::string catalogue = built_in_catalogue();
    ASSERT_FALSE(catalogue.empty());
    const std::string revision = VORNA_WHATS_NEW_REVISION;
    // The cases of 63 and 65 characters below are built from this length.
    ASSERT_EQ(revision.size(), 64u);

    const auto accepted = load_whats_new_catalog(catalogue);
    ASSERT_TRUE(accepted.has_value()) << "the shipped catalogue must pass the program's own check";
    // The introduction is the welcome page followed by the release's own four cards.
    EXPECT_EQ(ids_of(accepted->introduction),
              (std::vector<std::string>{"welcome", "2.0.sources", "2.0.destinations", "2.0.notifications",
                                        "2.0.inbox"}));
    EXPECT_EQ(ids_of(accepted->release), kReleaseIds);

    std::string off_by_one = revision;
    // Turns a final '0' into '1' and any other character into '0', so the result always differs
    // while the length stays the same.
    off_by_one.back() = off_by_one.back() == '0' ? '1' : '0';
    struct Case {
        const char* name;
        std::string document;
    };
    // Each row changes one thing in the accepted text, so a refusal can be traced to that change.
    // The replacements match the JSON exactly as written, without spaces around the colons. The
    // row "broken" keeps the right revision and sequence and is refused for its extra key alone.
    const Case refused[] = {
        {"revision of 63", replaced(catalogue, revision, revision.substr(0, 63))},
        {"revision of 65", replaced(catalogue, revision, revision + "0")},
        {"revision one character off", replaced(catalogue, revision, off_by_one)},
        {"revision in capitals", replaced(catalogue, revision,
                                          [&] {
                                              // The lambda is called on the spot to build the
                                              // upper-case copy. The case means something only
                                              // while the revision contains a letter.
                                              std::string upper = revision;
                                              for (char& c : upper)
                                                  c = static_cast<char>(
                                                      std::toupper(static_cast<unsigned char>(c)));
                                              return upper;
                                          }())},
        {"sequence 1", replaced(catalogue, "\"sequence\":2", "\"sequence\":1")},
        {"sequence 3", replaced(catalogue, "\"sequence\":2", "\"sequence\":3")},
        {"broken", replaced(catalogue, "\"schema\":1", "\"schema\":1,\"extra\":0")},
        {"empty", ""},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(load_whats_new_catalog(c.document).has_value());
    }
    // Another revision is fine when it is the one asked for: only equality counts.
    EXPECT_TRUE(load_whats_new_catalog(replaced(catalogue, revision, off_by_one), off_by_one).has_value());
}

// GoogleTest builds a new fixture object for each test, so every test starts with empty
// preferences. Calling `load_tour_state` again on the same `settings_` plays the part of the next
// run of the program.
class TourStateTest : public ::testing::Test {
  protected:
    // Must come before the first `load_tour_state`, which looks the catalogue up among the
    // registered resources.
    static void SetUpTestSuite() { vorna_register_resource(); }

    // The preferences kept in memory, as one install across several runs.
    std::shared_ptr<desktop::SettingsStore> settings_ = std::make_shared<desktop::SettingsStore>(nullptr);
};

TEST_F(TourStateTest, AFirstRunRecordsTheReleaseAndIsNeverOfferedItsTour) {
    // 0 means that no release has been recorded yet, which is how a first run is recognised.
    ASSERT_EQ(settings_->tour_installed_release(), 0u);
    // Loading is not a pure read: finding 0, it writes the catalogue's sequence, 2, to the
    // preferences as the baseline.
    auto state = load_tour_state(settings_);
    EXPECT_EQ(state->installed_release(), 2u);
    EXPECT_EQ(settings_->tour_installed_release(), 2u);
    EXPECT_EQ(state->introduction_pages().size(), 5u) << "the bundle's catalogue was loaded";
    EXPECT_EQ(ids_of(state->release_pages()), kReleaseIds);
    // The window is ready, but the installed release 2 is not older than the catalogue's 2, so
    // there is nothing to offer.
    EXPECT_TRUE(claim_tour_offer(*state, signed_in_window()).empty());
    // An empty claim does not use up the offer.
    EXPECT_FALSE(state->offered());

    // The next run reads 2 and leaves it.
    auto next = load_tour_state(settings_);
    EXPECT_EQ(next->installed_release(), 2u);
    EXPECT_TRUE(claim_tour_offer(*next, signed_in_window()).empty());
}

TEST_F(TourStateTest, AnEarlierInstallIsOfferedTheTourOnceAndClosingItRecordsTheCards) {
    // 1 is below the catalogue's sequence of 2, so this install counts as an earlier one.
    settings_->store_tour_installed_release(1);
    auto state = load_tour_state(settings_);
    EXPECT_EQ(state->installed_release(), 1u);
    EXPECT_EQ(settings_->tour_installed_release(), 1u) << "only 0 is replaced";

    // The claim marks the offer as made and hands over the pages; the caller keeps them, because
    // closing the dialog has to name the pages it showed.
    const TourPages offered = claim_tour_offer(*state, signed_in_window());
    EXPECT_EQ(ids_of(offered), kReleaseIds);
    EXPECT_TRUE(state->offered());
    EXPECT_TRUE(claim_tour_offer(*state, signed_in_window()).empty()) << "one offer per run";
    EXPECT_TRUE(settings_->tour_consumed().empty()) << "being shown records nothing";

    // The offered dialog closes while the window holds it.
    consume_tour_pages(*state, offered);
    const auto stored = settings_->tour_consumed();
    // Compared as sets, so the test does not depend on the order in which the ids are stored.
    EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()),
              std::set<std::string>(kReleaseIds.begin(), kReleaseIds.end()));

    // Later runs have nothing left to offer.
    auto next = load_tour_state(settings_);
    // This is a new state, so its four ids can only have come from the preferences.
    EXPECT_EQ(next->consumed().size(), 4u);
    EXPECT_TRUE(claim_tour_offer(*next, signed_in_window()).empty());
    EXPECT_FALSE(next->offered());
}

TEST_F(TourStateTest, OnlyTheCardsNotYetSeenAreOfferedInCatalogueOrder) {
    settings_->store_tour_installed_release(1);
    // Stored out of catalogue order and with an id the catalogue does not have. Two of the four
    // cards are removed, the unknown id matches nothing, and the remaining two keep the
    // catalogue's order.
    settings_->store_tour_consumed({"2.0.inbox", "2.0.sources", "a card of an older release"});
    auto state = load_tour_state(settings_);
    EXPECT_EQ(ids_of(claim_tour_offer(*state, signed_in_window())),
              (std::vector<std::string>{"2.0.destinations", "2.0.notifications"}));
}

TEST_F(TourStateTest, EachConditionOfTheWindowHoldsTheOfferBackUntilItHolds) {
    settings_->store_tour_installed_release(1);
    auto state = load_tour_state(settings_);
    struct Case {
        const char* name;
        TourOfferWindow window;
    };
    // Each row differs from `signed_in_window()` in a single member, so that member alone holds
    // the offer back.
    const Case held[] = {
        {"not mapped",
         {.mapped = false, .view = SessionView{SessionView::SignedIn{}}, .showing_dialog = false}},
        {"signed out",
         {.mapped = true, .view = SessionView{SessionView::SignedOut{}}, .showing_dialog = false}},
        {"starting", {.mapped = true, .view = SessionView{SessionView::Starting{}}, .showing_dialog = false}},
        {"authorizing",
         {.mapped = true, .view = SessionView{SessionView::Authorizing{}}, .showing_dialog = false}},
        {"unavailable",
         {.mapped = true, .view = SessionView{SessionView::Unavailable{}}, .showing_dialog = false}},
        {"a dialog is shown",
         {.mapped = true, .view = SessionView{SessionView::SignedIn{}}, .showing_dialog = true}},
    };
    // All rows use the same state. Had one of them spent the offer, the claim after the loop would
    // come back empty.
    for (const Case& c : held) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(claim_tour_offer(*state, c.window).empty());
        EXPECT_FALSE(state->offered()) << "an offer held back is not spent";
    }
    // The session becomes signed in and the window mirrors it: the offer follows.
    EXPECT_EQ(claim_tour_offer(*state, signed_in_window()).size(), 4u);
}

TEST_F(TourStateTest, ANotificationOpenedFromAnAlertSuppressesTheOfferAndRecordsNothing) {
    settings_->store_tour_installed_release(1);
    auto state = load_tour_state(settings_);
    // The mark lives in this state object and not in the preferences, which is why the new state
    // at the end of the test offers all four cards.
    suppress_tour_offer(*state);
    EXPECT_TRUE(state->opened_from_notification());
    EXPECT_TRUE(claim_tour_offer(*state, signed_in_window()).empty());
    EXPECT_TRUE(settings_->tour_consumed().empty());

    // A new run offers again.
    EXPECT_EQ(claim_tour_offer(*load_tour_state(settings_), signed_in_window()).size(), 4u);
}

TEST_F(TourStateTest, TheAboutDialogsTourRecordsEveryReleaseCardAndEndsTheOffer) {
    settings_->store_tour_installed_release(1);
    auto state = load_tour_state(settings_);
    // No offer was claimed before this. Consuming the release pages must itself set `offered()`,
    // or the same run could still offer the tour.
    consume_tour_pages(*state, state->release_pages());
    EXPECT_TRUE(state->offered());
    EXPECT_EQ(settings_->tour_consumed().size(), 4u);
    EXPECT_TRUE(claim_tour_offer(*state, signed_in_window()).empty());
}

TEST_F(TourStateTest, ConsumingNoPagesWritesTheSetAndLeavesTheOfferOpen) {
    settings_->store_tour_installed_release(1);
    settings_->store_tour_consumed({"2.0.inbox"});
    auto state = load_tour_state(settings_);
    // Empties the stored list behind the state's back, while the state still holds the id it
    // loaded. The inbox card can return to the preferences only if the call below writes the
    // state's full set.
    settings_->store_tour_consumed({});
    consume_tour_pages(*state, {});
    EXPECT_EQ(settings_->tour_consumed(), std::vector<std::string>{"2.0.inbox"})
        << "the whole set is written";
    EXPECT_FALSE(state->offered());
    // The offer is still open, and the four cards less the one already consumed leave three.
    EXPECT_EQ(claim_tour_offer(*state, signed_in_window()).size(), 3u);
}

TEST_F(TourStateTest, WithoutTheCatalogueThereAreNoCardsAndNoOffer) {
    settings_->store_tour_installed_release(1);
    // The second argument replaces the resource path. A path that leads to nothing gives empty
    // page lists, and the state is still created and usable.
    auto state = load_tour_state(settings_, "/com/vornaapp/Vorna/no-such-catalogue.json");
    EXPECT_TRUE(state->introduction_pages().empty());
    EXPECT_TRUE(state->release_pages().empty());
    // The recorded 1 is kept.
    EXPECT_EQ(state->installed_release(), 1u);
    // Release 1 would normally be due an offer; with no cards the claim is empty and, as the next
    // line checks, the offer is not spent.
    EXPECT_TRUE(claim_tour_offer(*state, signed_in_window()).empty());
    EXPECT_FALSE(state->offered());
}

}  // namespace
}  // namespace vorna::host
