// The claim records of TDM channels: the check with its unreadable records, two cards after one channel, the
// run-time ownership in register 0xC0, the start's clean-up and the teardown's release.
#include "driver/core/settings/tdm_claims.h"
#include "driver/testing/card_rig.h"

#include <optional>
#include <string>

namespace corvelmk::testing {
namespace {

// Prefix of a channel's record key; the channel number is appended, as in "usage-chn5".
constexpr const char* kTdmKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\TavrinTdm\\usage-chn";
constexpr const char* kControlKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control";

// Fixture with helpers that plant records as another card would leave them and read back what the
// claim code left.
class TdmClaimsTest : public CardRig {
protected:
    // The system's control key exists on every machine; the claims key below it comes with the first claim.
    void SetUp() override {
        // Without the Control key the TavrinTdm key cannot be created, as the key-failure test
        // shows.
        CardRig::SetUp();
        cvreg::Key key;
        ASSERT_EQ(registry_->createKey(kControlKey, cvreg::CreateOptions{}, key), cvreg::Status::Ok);
    }
    // A null product or a missing card number leaves that value out, which makes the record
    // unreadable to the check.
    void Claim(int channel, const char* product, std::optional<std::uint32_t> cardNumber) {
        cvreg::Key key;
        ASSERT_EQ(registry_->createKey(kTdmKey + std::to_string(channel), cvreg::CreateOptions{}, key),
                  cvreg::Status::Ok);
        if (product != nullptr) {
            ASSERT_EQ(registry_->setString(key, "Product", product), cvreg::Status::Ok);
        }
        if (cardNumber) {
            ASSERT_EQ(registry_->setDword(key, "CardNumber", *cardNumber), cvreg::Status::Ok);
        }
    }
    // A record counts as present when its key opens, whatever values it holds.
    bool Claimed(int channel) {
        cvreg::Key key;
        return registry_->openKey(kTdmKey + std::to_string(channel), key) == cvreg::Status::Ok;
    }
    std::optional<std::uint32_t> ClaimingCard(int channel) {
        cvreg::Key key;
        std::uint32_t number = 0;
        if (registry_->openKey(kTdmKey + std::to_string(channel), key) != cvreg::Status::Ok) return std::nullopt;
        if (registry_->getDword(key, "CardNumber", number) != cvreg::Status::Ok) return std::nullopt;
        return number;
    }
    std::string ClaimingProduct(int channel) {
        cvreg::Key key;
        std::string product;
        if (registry_->openKey(kTdmKey + std::to_string(channel), key) != cvreg::Status::Ok) return "";
        if (registry_->getString(key, "Product", product) != cvreg::Status::Ok) return "";
        return product;
    }
    // Cards are numbered in AddCard order; claims from the 4444:09 board carry "Corvel Mk" and
    // claims from the 4448:0A board carry "Corvel Mk LX".
    CardContext& Started(RigCard& card) {
        EXPECT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
        return *card.instance.context;
    }
};

TEST_F(TdmClaimsTest, TheCheckTellsFreeOwnAndForeignRecordsAndDeletesUnreadableOnes) {
    CardContext& context = Started(AddCard("4444:09"));  // card 0, "Corvel Mk"
    Claim(1, "Corvel Mk", 0);
    Claim(2, nullptr, 0);          // a number but no product
    Claim(3, "Corvel Mk", std::nullopt);
    Claim(4, "Corvel Mk LX", 0);   // another product
    Claim(5, "Corvel Mk", 1);      // another card number
    struct Case {
        ULONG channel;
        int result;
        BOOLEAN owned;
        bool recordAfter;
    };
    // With no record the channel is free. The card's own record is owned and kept. Records lacking
    // the product or the number are deleted and count as free. Another product or card number
    // gives -50 and the record stays.
    const Case cases[] = {
        {0, 1, FALSE, false}, {1, 1, TRUE, true}, {2, 1, FALSE, false},
        {3, 1, FALSE, false}, {4, -50, FALSE, true}, {5, -50, FALSE, true},
    };
    for (const Case& c : cases) {
        // Starts as 7, so each case proves the check writes owned, FALSE included.
        BOOLEAN owned = 7;
        EXPECT_EQ(CheckTdmClaim(context, c.channel, owned), c.result) << c.channel;
        EXPECT_EQ(owned, c.owned) << c.channel;
        EXPECT_EQ(Claimed(static_cast<int>(c.channel)), c.recordAfter) << c.channel;
    }
    BOOLEAN owned = FALSE;
    // kTdmChannelCount is one past the last channel.
    EXPECT_EQ(CheckTdmClaim(context, kTdmChannelCount, owned), kTdmClaimBadChannel);
}

// SetUp made only the Control key, so the first write must create the TavrinTdm key below it.
TEST_F(TdmClaimsTest, TheFirstClaimCreatesTheRecordsKeyAndNamesTheCard) {
    RigCard& card = AddCard("4444:09");
    RigCard& lx = AddCard("4448:0A");
    CardContext& context = Started(card);
    CardContext& lxContext = Started(lx);
    EXPECT_EQ(WriteTdmClaim(context, 6), kTdmClaimDone);
    EXPECT_EQ(ClaimingProduct(6), "Corvel Mk");
    EXPECT_EQ(ClaimingCard(6), 0u);
    EXPECT_EQ(WriteTdmClaim(lxContext, 7), kTdmClaimDone);
    EXPECT_EQ(ClaimingProduct(7), "Corvel Mk LX");
    EXPECT_EQ(ClaimingCard(7), 1u);
    // Another card's record survives this card's release, which still counts as done.
    EXPECT_EQ(ReleaseTdmClaim(context, 7), kTdmClaimDone);
    EXPECT_TRUE(Claimed(7));
    EXPECT_EQ(ReleaseTdmClaim(context, 6), kTdmClaimDone);
    EXPECT_FALSE(Claimed(6));
}

TEST_F(TdmClaimsTest, TwoCardsClaimingOneChannelTheSecondIsRefused) {
    RigCard& first = AddCard("4444:09");
    RigCard& second = AddCard("4444:09");
    CardContext& a = Started(first);
    CardContext& b = Started(second);
    EXPECT_EQ(ClaimTdmChannel(a, 0), kTdmClaimDone);
    // Channel 0 is bit 0 of the mask, mirrored as 1 in register 0xC0.
    EXPECT_EQ(a.tdmClaimMask, 1u);
    EXPECT_EQ(first.board->Board().State().Stored(0xC0), 1u);
    EXPECT_EQ(ClaimTdmChannel(a, 0), kTdmClaimDone);  // already its own

    // The refusal leaves the second card's mask, its register and the first card's record as they
    // were.
    EXPECT_EQ(ClaimTdmChannel(b, 0), kTdmClaimOtherCard);
    EXPECT_EQ(b.tdmClaimMask, 0u);
    EXPECT_TRUE(WritesAt(second, 0xC0).empty());
    EXPECT_EQ(ClaimingCard(0), 0u);

    // Channel 1 sets bit 1, so register 0xC0 holds 2.
    EXPECT_EQ(ClaimTdmChannel(b, 1), kTdmClaimDone);
    EXPECT_EQ(second.board->Board().State().Stored(0xC0), 2u);
    // 32 is refused as no such channel.
    EXPECT_EQ(ClaimTdmChannel(a, 32), kTdmClaimBadChannel);
}

TEST_F(TdmClaimsTest, AClaimWhoseKeyCannotBeCreatedIsRefusedAndTheMaskStays) {
    RigCard& card = AddCard("4444:09");
    CardContext& context = Started(card);
    cvreg::Key control;
    ASSERT_EQ(registry_->openKey(kControlKey, control), cvreg::Status::Ok);
    // Deleting Control keeps the TavrinTdm key from being created.
    ASSERT_EQ(registry_->deleteKey(control), cvreg::Status::Ok);
    // The failed record write leaves the mask and the register untouched, so the mask is set only
    // after the record is written.
    EXPECT_EQ(ClaimTdmChannel(context, 1), kTdmClaimKeyFailed);
    EXPECT_EQ(context.tdmClaimMask, 0u);
    EXPECT_TRUE(WritesAt(card, 0xC0).empty());
}

TEST_F(TdmClaimsTest, ARunTimeReleaseClearsTheMaskBitAndTheRecord) {
    RigCard& card = AddCard("4444:09");
    CardContext& context = Started(card);
    ASSERT_EQ(ClaimTdmChannel(context, 2), kTdmClaimDone);
    ASSERT_EQ(ClaimTdmChannel(context, 3), kTdmClaimDone);
    // Channels 2 and 3 give bits 0x4 and 0x8, 0xC together; releasing channel 2 leaves 0x8.
    EXPECT_EQ(card.board->Board().State().Stored(0xC0), 0xCu);
    EXPECT_EQ(ReleaseTdmChannel(context, 2), kTdmClaimDone);
    EXPECT_EQ(context.tdmClaimMask, 0x8u);
    EXPECT_EQ(card.board->Board().State().Stored(0xC0), 0x8u);
    EXPECT_FALSE(Claimed(2));
    EXPECT_TRUE(Claimed(3));
    // A channel the card does not hold is released already.
    const std::size_t writes = WritesAt(card, 0xC0).size();
    EXPECT_EQ(ReleaseTdmChannel(context, 9), kTdmClaimDone);
    // A channel outside the mask causes no register write.
    EXPECT_EQ(WritesAt(card, 0xC0).size(), writes);
}

TEST_F(TdmClaimsTest, StartClearsOnlyThisCardsAndUnreadableRecordsOfChannels0To3) {
    AddCard("4444:09");
    RigCard& card = AddCard("4448:0A");  // card 1, "Corvel Mk LX"
    Claim(0, "Corvel Mk LX", 1);  // its own: deleted
    Claim(1, "Corvel Mk LX", 0);  // another card's: stays
    Claim(2, nullptr, 1);         // no product: unreadable, deleted
    Claim(3, "Corvel Mk", 1);     // another product with this number: stays
    Claim(4, "Corvel Mk LX", 1);  // its own but above 3: stays
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    // Called right after the load, without a full start.
    ReleaseStaleTdmClaims(*card.instance.context);
    EXPECT_FALSE(Claimed(0));
    EXPECT_TRUE(Claimed(1));
    EXPECT_FALSE(Claimed(2));
    EXPECT_TRUE(Claimed(3));
    EXPECT_TRUE(Claimed(4));
}

TEST_F(TdmClaimsTest, TeardownReleasesEveryChannelTheCardHolds) {
    RigCard& card = AddCard("4444:09");
    Claim(5, "Corvel Mk", 0);
    Claim(6, "Corvel Mk", 0);
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
    CardContext& context = *card.instance.context;
    // The mask is set by hand to bits 5 and 6 (0x60), matching the planted records, without going
    // through a claim.
    context.tdmClaimMask = (1u << 5) | (1u << 6);
    ReleaseAllTdmClaims(context);
    EXPECT_EQ(context.tdmClaimMask, 0u);
    EXPECT_EQ(card.board->Board().State().Stored(0xC0), 0u);
    EXPECT_FALSE(Claimed(5));
    EXPECT_FALSE(Claimed(6));
}

}  // namespace
}  // namespace corvelmk::testing
