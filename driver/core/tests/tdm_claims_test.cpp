// The claim records of TDM channels at card start: a card deletes its own records of channels 0-3 and any
// record it cannot read; other cards' claims and channels above 3 stay.
#include "driver/core/card_seams.h"
#include "driver/core/tests/card_rig.h"

namespace corvelmk::testing {
namespace {

constexpr const char* kTdmKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\TavrinTdm\\usage-chn";

class TdmClaimsTest : public CardRig {
protected:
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
    bool Claimed(int channel) {
        cvreg::Key key;
        return registry_->openKey(kTdmKey + std::to_string(channel), key) == cvreg::Status::Ok;
    }
};

TEST_F(TdmClaimsTest, StartClearsOnlyThisCardsAndUnreadableRecordsOfChannels0To3) {
    AddCard("4444:09");
    RigCard& card = AddCard("4448:0A");  // card 1, "Corvel Mk LX"
    Claim(0, "Corvel Mk LX", 1);  // its own: deleted
    Claim(1, "Corvel Mk LX", 0);  // another card's: stays
    Claim(2, nullptr, 1);         // no product: unreadable, deleted
    Claim(3, "Corvel Mk", 1);     // another product with this number: stays
    Claim(4, "Corvel Mk LX", 1);  // its own but above 3: stays
    ASSERT_EQ(InitOsIndependent(card.instance), STATUS_SUCCESS);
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
    context.tdmClaimMask = (1u << 5) | (1u << 6);
    ReleaseAllTdmClaims(context);
    EXPECT_EQ(context.tdmClaimMask, 0u);
    EXPECT_EQ(card.board->Board().State().Stored(0xC0), 0u);
    EXPECT_FALSE(Claimed(5));
    EXPECT_FALSE(Claimed(6));
}

}  // namespace
}  // namespace corvelmk::testing
