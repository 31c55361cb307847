/*
 * Pins the user-right and error-code constants to the numbers the tests expect, and checks how
 * they combine. The single rights must take bits 0 to 20 in the order listed and together make up
 * the known mask. The all-rights set must leave out the two locked rights. A ParamValue must match
 * a constant only when it holds that same whole number.
 */
#include <gtest/gtest.h>

#include <bit>

#include "tt/constants.hpp"
#include "tt/param.hpp"

namespace {

TEST(ConstantsTest, RightCombinations) {
    EXPECT_EQ(tt::USERRIGHT_DEFAULT, 259591);
    EXPECT_EQ(tt::USERRIGHT_TRANSMIT_MEDIAFILE, 196608);
    EXPECT_EQ(tt::USERRIGHT_ALL, 1310719);
    EXPECT_EQ(tt::USERRIGHT_KNOWN_MASK, 2097151);
    // The all-rights set leaves out both locked rights, yet the known mask holds them, as the next
    // two checks show.
    EXPECT_EQ(tt::USERRIGHT_ALL & (tt::USERRIGHT_LOCKED_NICKNAME | tt::USERRIGHT_LOCKED_STATUS), 0);
    EXPECT_EQ(tt::USERRIGHT_KNOWN_MASK & tt::USERRIGHT_LOCKED_NICKNAME,
              tt::USERRIGHT_LOCKED_NICKNAME);
    EXPECT_EQ(tt::USERRIGHT_KNOWN_MASK & tt::USERRIGHT_LOCKED_STATUS, tt::USERRIGHT_LOCKED_STATUS);
}

TEST(ConstantsTest, SingleRightsFillBitsZeroToTwentyWithoutGap) {
    const std::int64_t singles[] = {
        tt::USERRIGHT_MULTI_LOGIN,
        tt::USERRIGHT_VIEW_ALL_USERS,
        tt::USERRIGHT_CREATE_TEMPORARY_CHANNEL,
        tt::USERRIGHT_MODIFY_CHANNELS,
        tt::USERRIGHT_TEXTMESSAGE_BROADCAST,
        tt::USERRIGHT_KICK_USERS,
        tt::USERRIGHT_BAN_USERS,
        tt::USERRIGHT_MOVE_USERS,
        tt::USERRIGHT_OPERATOR_ENABLE,
        tt::USERRIGHT_UPLOAD_FILES,
        tt::USERRIGHT_DOWNLOAD_FILES,
        tt::USERRIGHT_UPDATE_SERVERPROPERTIES,
        tt::USERRIGHT_TRANSMIT_VOICE,
        tt::USERRIGHT_TRANSMIT_VIDEOCAPTURE,
        tt::USERRIGHT_TRANSMIT_DESKTOP,
        tt::USERRIGHT_TRANSMIT_DESKTOPINPUT,
        tt::USERRIGHT_TRANSMIT_MEDIAFILE_AUDIO,
        tt::USERRIGHT_TRANSMIT_MEDIAFILE_VIDEO,
        tt::USERRIGHT_LOCKED_NICKNAME,
        tt::USERRIGHT_LOCKED_STATUS,
        tt::USERRIGHT_RECORD_VOICE,
    };
    std::int64_t all = 0;
    for (std::size_t bit = 0; bit < std::size(singles); ++bit) {
        // The index in the list is the bit, so reordering or dropping an entry fails at that
        // index.
        EXPECT_EQ(singles[bit], std::int64_t{1} << bit) << "bit " << bit;
        all |= singles[bit];
    }
    // With 21 entries the union is 2^21 - 1 = 2097151, the same value pinned in RightCombinations.
    EXPECT_EQ(all, tt::USERRIGHT_KNOWN_MASK);
}

TEST(ConstantsTest, ErrorBandsKeepTheirGaps) {
    // These neighbouring codes step by 2, so each pair must keep that gap.
    EXPECT_EQ(tt::CMD_ERR_NOT_AUTHORIZED + 2, tt::CMD_ERR_MAX_DISKUSAGE_EXCEEDED);
    EXPECT_EQ(tt::CMD_ERR_MAX_DISKUSAGE_EXCEEDED + 2, tt::CMD_ERR_INCORRECT_OP_PASSWORD);
    EXPECT_EQ(tt::CMD_ERR_FILESHARING_DISABLED + 2, tt::CMD_ERR_CHANNEL_HAS_USERS);
    EXPECT_EQ(tt::CMD_ERR_LOGINSERVICE_UNAVAILABLE, 3016);
    EXPECT_EQ(tt::CMD_ERR_INVALID_USERNAME, 1005);
    EXPECT_EQ(tt::CMD_ERR_CHANNEL_BANNED, 2015);
}

TEST(ConstantsTest, CompareAsWholeNumbersOnly) {
    EXPECT_EQ(tt::ParamValue(2), tt::USERTYPE_ADMIN);
    // Text that reads as a number never equals the whole-number constant.
    EXPECT_NE(tt::ParamValue("2"), tt::USERTYPE_ADMIN);
    EXPECT_NE(tt::ParamValue(3), tt::USERTYPE_ADMIN);
    EXPECT_NE(tt::ParamValue(3), tt::USERTYPE_DEFAULT);
    EXPECT_EQ(tt::CHANNEL_MSG, 2);
    EXPECT_EQ(tt::USER_MSG + 2, tt::BROADCAST_MSG);
}

}  // namespace
