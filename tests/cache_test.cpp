/*
 * Tests the cache of server state that a tt::Session builds from protocol lines, with the test
 * playing the server. Fed opens a HandSession, feeds it a welcome, and passes each later line in
 * at one fixed instant, starting a login first whenever an `accepted` line arrives. CacheTest
 * holds a reference to the session's state(), so every check sees the cache exactly as the last
 * fed line left it. The tests cover logins, merges, joins, renames, logouts and removals of users,
 * channels, files and the own record, and lookups by id, name, path or event map. They also check
 * that the user indexes agree with a front-to-back scan after random churn. BoundedCacheTest adds
 * small limits and collects cache_full diagnostics.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/hand_session.hpp"
#include "tt/session.hpp"

namespace {

using tt::as_index;
using tt::ParamMap;
using tt::ParamValue;

// Keys of a record, in order.
template <class Record>
std::vector<std::string> keys(const Record& record) {
    std::vector<std::string> out;
    // Entries are listed in the order the record iterates, so comparing the result checks which
    // keys a record holds and also the order they were added in, for user records and
    // server_params alike.
    for (const auto& entry : record)
        out.push_back(std::string(entry.first));
    return out;
}

// A welcomed session whose server the test plays, fed lines by hand; its cache is `state`.
class Fed {
  public:
    // Limits given here are set before the connection opens, so the welcome itself is already
    // bounded; BoundedCacheTest sets its limits only after this constructor has fed the default
    // welcome.
    explicit Fed(const std::string& welcome = "teamtalk userid=2 usertimeout=60",
                 const tt::CacheLimits& limits = {}) {
        // Diagnostics get an empty handler here; BoundedCacheTest replaces it to collect what the
        // cache reports.
        client->on_diagnostic({});
        client->cache_limits() = limits;
        // The failure callback ignores every failure, and at_ is also the time of every later
        // line, so no time passes for the session between lines.
        hand.open([](std::exception_ptr) {}, at_);
        // The welcome goes first so that the session is open before any event reaches its cache.
        feed({welcome});
    }

    // The lines reach the session as its server sends them. The server sends `accepted` only
    // in reply to a login, and a login is pending whenever one comes.
    void feed(const std::vector<std::string>& lines) {
        for (const auto& line : lines) {
            const tt::LineView view(line);
            // The check on logging_in() starts at most one login per reply. In LOGIN_REPLY the
            // login starts at its `accepted`, and the test later checks that the reply's end
            // clears both logging_in flags. A second `accepted` fed after that reply starts a
            // fresh login.
            if (view.event() == "accepted" && !client->logging_in()) {
                // These strings match the own user in LOGIN_REPLY (nickname and client name probe,
                // username bot) and the password echoed in OwnRecordDropsTheEchoedPassword.
                client->login({"probe", "bot", "botpass", "probe"}, {});
            }
            // Each line gets the CRLF ending that the session splits lines on, and goes in by
            // itself at the same instant at_.
            hand.says(line + "\r\n", at_);
        }
    }

    // Tests on the own logout use this to see that the session ended, not only that the cache
    // recorded it.
    [[nodiscard]] bool closed() const { return client->status() == tt::Session::Status::closed; }

    tt::test::HandSession hand;
    // Initialised from hand, so hand must stay declared before it; the pointer never changes for
    // the life of the Fed.
    tt::Session* const client = &hand.session;

  private:
    // Set once at construction and never advanced, so every open and every fed line carries this
    // one time.
    tt::Session::Clock::time_point at_ = tt::Session::Clock::now();
};

// A session fed events by hand.
class CacheTest : public testing::Test {
  protected:
    void feed(const std::vector<std::string>& lines) { fed.feed(lines); }

    // Ids come in list order, so comparing against a vector checks both which users are cached and
    // their positions.
    std::vector<std::int64_t> user_ids() const {
        std::vector<std::int64_t> ids;
        for (const auto& user : server.users)
            ids.push_back(user.at("userid").as_int());
        return ids;
    }

    Fed fed;
    // Bound after fed is built, which is why fed is declared first; the reference stays on the
    // same state while tests feed more lines.
    const tt::ServerState& server = fed.client->state();
};

// The login reply of the captured server, with a second channel and user added.
const std::vector<std::string> LOGIN_REPLY = {
    "begin id=1",
    R"(accepted userid=2 nickname="probe" ipaddr="127.0.0.1" username="bot" usertype=1 userrights=12842503)",
    R"(serverupdate servername="tt5test" maxusers=1000 usertimeout=60 motd="Welcome")",
    R"(addchannel channel="/" chanid=1 parentid=0 protected=0 audiocfg=[0,0])",
    R"(addchannel channel="/Lobby/" chanid=2 parentid=1 protected=0)",
    R"(loggedin userid=2 nickname="probe" username="bot" usertype=1 clientname="probe")",
    R"(loggedin userid=3 nickname="alice" username="alice" usertype=2 clientname="probe2")",
    R"(adduser userid=3 nickname="alice" chanid=2 usertype=2)",
    "ok",
    "end id=1",
};

// Alice's record keeps the keys of her loggedin line in order and gains chanid last from adduser.
// Usertype 1 reads as the default role and 2 as admin, and the end of the reply clears both login
// flags.
TEST_F(CacheTest, LoginReplyFillsTheCache) {
    feed(LOGIN_REPLY);
    EXPECT_EQ(server.me.at("userid"), ParamValue(2));
    EXPECT_EQ(server.server_params.at("motd"), ParamValue("Welcome"));
    ASSERT_EQ(server.channels.size(), 2U);
    EXPECT_EQ(server.get_channel("/Lobby/")->at("chanid"), ParamValue(2));
    EXPECT_EQ(user_ids(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(server.get_user(3)->at("chanid"), ParamValue(2));
    EXPECT_EQ(keys(*server.get_user(3)),
              (std::vector<std::string>{"userid", "nickname", "username", "usertype", "clientname",
                                        "chanid"}));
    EXPECT_EQ(server.get_role(), "default");
    EXPECT_EQ(server.get_role("alice"), "admin");
    EXPECT_FALSE(server.logging_in);
    EXPECT_FALSE(fed.client->logging_in());
}

// An `accepted` with no `begin` still fills the own record, keeping the other keys in their order
// without the password.
TEST_F(CacheTest, OwnRecordDropsTheEchoedPassword) {
    feed({R"(accepted userid=2 username="bot" password="botpass" usertype=1)"});
    EXPECT_FALSE(server.me.contains("password"));
    EXPECT_EQ(keys(server.me), (std::vector<std::string>{"userid", "username", "usertype"}));
}

// A repeated loggedin or addchannel for a cached id merges into the existing record instead of
// adding one. The rename drops the old nickname from lookups, and statusmode takes the later
// updateuser value.
TEST_F(CacheTest, FirstRecordsMergeInPlace) {
    feed(LOGIN_REPLY);
    feed({R"(loggedin userid=2 nickname="probe2" statusmode=1)",
          R"(addchannel chanid=1 topic="root")", R"(updatechannel chanid=1 topic="new")",
          R"(updateuser userid=2 statusmode=2)"});
    EXPECT_EQ(user_ids(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(server.users[0].at("statusmode"), ParamValue(2));
    EXPECT_EQ(server.get_user("probe2"), &server.users[0]);
    EXPECT_EQ(server.get_user("probe"), nullptr);
    ASSERT_EQ(server.channels.size(), 2U);
    EXPECT_EQ(server.channels[0].at("topic"), ParamValue("new"));
}

// Every line names id 9, which is not cached, or lacks its finding key, so nothing is added or
// removed. The loggedout for another user also leaves logged_out unset.
TEST_F(CacheTest, UnknownUsersAndChannelsAreNotCreated) {
    feed(LOGIN_REPLY);
    feed({"adduser userid=9 chanid=1", "updateuser userid=9 nickname=\"x\"", "removeuser userid=9",
          "loggedout userid=9", "updatechannel chanid=9 topic=\"x\"", "removechannel chanid=9",
          // Events without the key that finds their record change nothing and do not fail.
          "loggedin nickname=\"nokey\"", "adduser chanid=1", "addchannel channel=\"/x/\"",
          "removefile filename=\"a\""});
    EXPECT_EQ(user_ids(), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(server.channels.size(), 2U);
    EXPECT_FALSE(server.logged_out);
}

// Trace of the second feed: accepted appends usertype after chanid, giving userid, nickname,
// chanid, usertype. Left then removes chanid, and joined appends it again with value 2, so chanid
// ends last.
TEST_F(CacheTest, OwnRecordKeepsKeyOrderAcrossJoinsAndLeaves) {
    feed({R"(accepted userid=2 nickname="probe")", "left chanid=1", "joined chanid=1"});
    EXPECT_EQ(keys(server.me), (std::vector<std::string>{"userid", "nickname", "chanid"}));
    feed({"accepted userid=2 usertype=1", "left chanid=1", "joined chanid=2"});
    EXPECT_EQ(keys(server.me),
              (std::vector<std::string>{"userid", "nickname", "usertype", "chanid"}));
    EXPECT_EQ(server.me.at("chanid"), ParamValue(2));
}

// Each case uses a fresh Fed, because an own logout closes the session and would end the cases
// after it. A loggedout with no userid, with userid 0 or with the own id counts as the own logout.
TEST_F(CacheTest, LoggedoutTellsOwnLogoutFromOthers) {
    struct Case {
        std::vector<std::string> events;
        bool own;
    };
    const std::vector<Case> cases = {
        {{"accepted userid=2", "loggedout"}, true},
        {{"accepted userid=2", "loggedout userid=0"}, true},
        {{"accepted userid=2", "loggedout userid=2"}, true},
        {{"accepted userid=2", "loggedout userid=3"}, false},
        // Before `accepted` a named user is someone else.
        {{"loggedout userid=3"}, false},
    };
    for (const auto& c : cases) {
        // The last event names the case, since every case but one starts with the same `accepted`.
        SCOPED_TRACE(c.events.back());
        Fed s;
        s.feed(c.events);
        EXPECT_EQ(s.client->state().logged_out, c.own);
        EXPECT_EQ(s.closed(), c.own);
    }
}

// Removing user 3 from the middle shifts bob from position 2 to 1. Lookups by id and by name must
// follow that shift, and the removed user's id and nickname must find nothing.
TEST_F(CacheTest, AnotherUsersLogoutRemovesOnlyThatUser) {
    feed(LOGIN_REPLY);
    feed({"loggedin userid=4 nickname=\"bob\"", "loggedout userid=3"});
    EXPECT_EQ(user_ids(), (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(server.get_user(4), &server.users[1]);
    EXPECT_EQ(server.get_user("bob"), &server.users[1]);
    EXPECT_EQ(server.get_user(3), nullptr);
    EXPECT_EQ(server.get_user("alice"), nullptr);
}

// Removeuser only drops alice's chanid; she stays cached. The call without an argument returns
// both cached users here, and channel 2 now has none.
TEST_F(CacheTest, RemoveuserKeepsTheUserOutsideAnyChannel) {
    feed(LOGIN_REPLY);
    feed({"removeuser userid=3 chanid=2"});
    ASSERT_NE(server.get_user(3), nullptr);
    EXPECT_FALSE(server.get_user(3)->contains("chanid"));
    EXPECT_EQ(server.get_users_in_channel().size(), 2U);
    EXPECT_TRUE(server.get_users_in_channel(2).empty());
}

// Removing a channel leaves alice's chanid pointing at it and keeps the file cached there; only
// the channel record and its path lookup go.
TEST_F(CacheTest, RemovechannelLeavesUsersAndFiles) {
    feed(LOGIN_REPLY);
    feed({R"(addfile fileid=5 filename="a.txt" chanid=2)", "removechannel chanid=2"});
    EXPECT_EQ(server.channels.size(), 1U);
    EXPECT_EQ(server.get_channel("/Lobby/"), nullptr);
    EXPECT_EQ(server.get_channel("/"), &server.channels[0]);
    EXPECT_EQ(server.get_user(3)->at("chanid"), ParamValue(2));
    EXPECT_EQ(server.files.size(), 1U);
}

// The third addfile repeats fileid 5 in channel 2 and is appended, not merged, so three files are
// cached. Removefile by name and channel then takes only the first match, index 0, leaving fileid
// 6 and the second fileid 5 with size 2.
TEST_F(CacheTest, RepeatedFilesAreRemovedOneAtATime) {
    feed(LOGIN_REPLY);
    feed({R"(addfile fileid=5 filename="a.txt" chanid=2 size=1)",
          R"(addfile fileid=6 filename="a.txt" chanid=1)",
          R"(addfile fileid=5 filename="a.txt" chanid=2 size=2)"});
    EXPECT_EQ(server.get_file("a.txt", "/Lobby/", as_index), 0U);
    EXPECT_EQ(server.get_file(6, 1, as_index), 1U);
    EXPECT_EQ(server.get_file(6, 2), nullptr);   // the right id in another channel
    EXPECT_EQ(server.get_file(5, {}), nullptr);  // no channel named
    EXPECT_EQ(server.get_file(5, 99), nullptr);  // a channel that is not cached
    feed({R"(removefile filename="a.txt" chanid=2)"});
    ASSERT_EQ(server.files.size(), 2U);
    EXPECT_EQ(server.files[0].at("fileid"), ParamValue(6));
    EXPECT_EQ(server.files[1].at("size"), ParamValue(2));
}

// User 7 shares alice's nickname, and channel 0 is cached third, to test lookups where the first
// match or a zero id decides the answer.
TEST_F(CacheTest, LookupArguments) {
    feed(LOGIN_REPLY);
    feed({R"(addchannel chanid=0 channel="/zero/")",
          R"(loggedin userid=7 nickname="alice")",  // shares a nickname with user 3
          R"(adduser userid=7 chanid=0)"});
    const ParamMap no_chanid{{"channel", "/"}};
    const ParamMap zero_chanid{{"chanid", 0}};
    const ParamMap event{{"chanid", 2}, {"type", 1}};
    // A map with no chanid, or with chanid 0, finds nothing, while the plain id 0 below does find
    // channel 0. Paths must match exactly, slashes included, and a list or empty value finds
    // nothing.
    EXPECT_EQ(server.get_channel(no_chanid), nullptr);
    EXPECT_EQ(server.get_channel(zero_chanid), nullptr);
    EXPECT_EQ(server.get_channel(event), &server.channels[1]);
    EXPECT_EQ(server.get_channel(0), &server.channels[2]);
    EXPECT_EQ(server.get_channel("/Lobby"), nullptr);
    EXPECT_EQ(server.get_channel("Lobby"), nullptr);
    EXPECT_EQ(server.get_channel(ParamValue(tt::List{1})), nullptr);
    EXPECT_EQ(server.get_channel({}), nullptr);
    // With two alices, the name finds the first in list order: user 3 at position 1, ahead of user
    // 7.
    EXPECT_EQ(server.get_user("alice", as_index), 1U);
    EXPECT_EQ(server.get_user(ParamValue("alice")), &server.users[1]);
    EXPECT_EQ(server.get_user(ParamValue(7)), &server.users[2]);
    EXPECT_EQ(server.get_users_in_channel(0).size(), 1U);
    EXPECT_TRUE(server.get_users_in_channel("").empty());
    EXPECT_TRUE(server.get_users_in_channel("/nowhere/").empty());
    EXPECT_EQ(server.get_users_in_channel("/Lobby/").size(), 1U);
}

// Of the values tried, only the integer 2 gives admin. Zero, 3, the quoted string "2", a missing
// usertype and an unknown nickname all give none.
TEST_F(CacheTest, RolesComeOnlyFromWholeNumbers) {
    feed({"accepted userid=2",  // no usertype
          R"(loggedin userid=3 nickname="a" usertype=0)",
          R"(loggedin userid=4 nickname="b" usertype="2")",
          R"(loggedin userid=5 nickname="c" usertype=3)",
          R"(loggedin userid=6 nickname="d" usertype=2)"});
    EXPECT_EQ(server.get_role(), "none");
    EXPECT_EQ(server.get_role(3), "none");
    EXPECT_EQ(server.get_role(4), "none");
    EXPECT_EQ(server.get_role(5), "none");
    EXPECT_EQ(server.get_role(6), "admin");
    EXPECT_EQ(server.get_role("nobody"), "none");
}

// Random logins, renames, moves and logouts, some repeating ids and names: after each, the
// indexes must answer what a scan of the list from the front answers, as removals leave
// slots empty and the list packs them.
TEST_F(CacheTest, IndexesAgreeWithAScanAfterRandomEvents) {
    // The fixed seed makes every run feed the same 3000 events, so a failing step number can be
    // reproduced.
    std::mt19937 random(1215);
    // The reference answer is a linear scan: the position of the first user that matches, or
    // nullopt when none does.
    const auto scan = [this](auto&& holds) -> std::optional<std::size_t> {
        for (std::size_t i = 0; i < server.users.size(); ++i) {
            if (holds(server.users[i])) return i;
        }
        return std::nullopt;
    };
    // Forty ids and twenty-five names over 3000 steps make repeated logins, shared nicknames and
    // logouts of uncached ids common.
    for (int step = 0; step < 3000; ++step) {
        const auto id = std::to_string(random() % 40);
        const auto name = "\"n" + std::to_string(random() % 25) + "\"";
        switch (random() % 6) {
            case 0:
            case 1:
                feed({"loggedin userid=" + id + " nickname=" + name});
                break;
            case 2:
                feed({"updateuser userid=" + id + " nickname=" + name});
                break;
            case 3:
                // These adduser lines may name ids that are not cached, which must add nothing.
                feed({"adduser userid=" + id + " chanid=" + std::to_string(random() % 3)});
                break;
            case 4:
                // The nickname becomes a bare number, which none of the name lookups below asks
                // for, so the user simply leaves the name indexes.
                feed({"updateuser userid=" + id + " nickname=" + std::to_string(random() % 3)});
                break;
            default:
                feed({"loggedout userid=" + id});
        }
        // Walking the list and indexing it by position see the same records.
        std::size_t position = 0;
        for (const auto& user : server.users) {
            ASSERT_LT(position, server.users.size()) << "step " << step;
            ASSERT_EQ(&user, &server.users[position]) << "step " << step;
            ++position;
        }
        ASSERT_EQ(position, server.users.size()) << "step " << step;
        // Every id from 0 to 39 is asked for, cached or not, so a stale index entry for a removed
        // user would show as a mismatch.
        for (std::int64_t u = 0; u < 40; ++u) {
            ASSERT_EQ(server.get_user(u, as_index), scan([u](const tt::Record& user) {
                          return user.at("userid") == ParamValue(u);
                      }))
                << "step " << step << ", user " << u;
        }
        for (int n = 0; n < 25; ++n) {
            const auto wanted = "n" + std::to_string(n);
            ASSERT_EQ(server.get_user(wanted, as_index), scan([&wanted](const tt::Record& user) {
                          const auto* nickname = user.find("nickname");
                          return nickname != nullptr && *nickname == ParamValue(wanted);
                      }))
                << "step " << step << ", " << wanted;
        }
    }
}

// Two users share "same", so the name finds whichever comes first in the list.
TEST_F(CacheTest, IndexesFollowRenamesAndRemovals) {
    feed({R"(loggedin userid=1 nickname="same")", R"(loggedin userid=2 nickname="same")",
          R"(loggedin userid=3 nickname="other")"});
    EXPECT_EQ(server.get_user("same", as_index), 0U);
    feed({R"(updateuser userid=1 nickname="renamed")"});
    EXPECT_EQ(server.get_user("same", as_index), 1U);
    EXPECT_EQ(server.get_user("renamed", as_index), 0U);
    // Renaming back makes user 1 the answer again, because the lookup follows list position and
    // not which record took the name last.
    feed({R"(updateuser userid=1 nickname="same")"});
    EXPECT_EQ(server.get_user("same", as_index), 0U);
    // After user 1 leaves, the rest shift down one: user 2 moves to position 0 and user 3 to 1.
    feed({"loggedout userid=1"});
    EXPECT_EQ(server.get_user("same", as_index), 0U);
    EXPECT_EQ(server.get_user(2, as_index), 0U);
    EXPECT_EQ(server.get_user(3, as_index), 1U);
    EXPECT_EQ(server.get_user("other", as_index), 1U);
    EXPECT_EQ(server.get_user(1), nullptr);
}

// Thousands of users logging out in random order while others log in, past the points where
// the list packs its empty slots: positions, indexing and the walk stay those of a list that
// shifted.
TEST_F(CacheTest, PositionsStayThoseOfAShiftingListAcrossManyLogouts) {
    // The model is the order the list should have: ids appended on login and erased at their
    // position on logout.
    std::vector<std::int64_t> model;
    std::int64_t next_id = 1;
    const auto log_in = [&] {
        const auto id = std::to_string(next_id);
        feed({"loggedin userid=" + id + " nickname=\"u" + id + "\""});
        model.push_back(next_id++);
    };
    for (int n = 0; n < 3000; ++n) {
        log_in();
    }
    std::mt19937 random(1216);
    // About one event in three is a login, so over the 6000 events the list mostly shrinks from
    // its starting 3000 users.
    for (int n = 1; n <= 6000; ++n) {
        if (random() % 3 == 0) {
            log_in();
        } else if (!model.empty()) {
            // The leaving user is picked at a random position of the model, so removals hit the
            // front, middle and end of the list.
            const auto leaving =
                model.begin() + static_cast<std::ptrdiff_t>(random() % model.size());
            feed({"loggedout userid=" + std::to_string(*leaving)});
            model.erase(leaving);
        }
        // Checks run every 500 events; each one compares the whole list, plus each user's position
        // by index and by id and name lookup, with the model.
        if (n % 500 != 0) continue;
        ASSERT_EQ(user_ids(), model) << "after " << n << " events";
        for (std::size_t i = 0; i < model.size(); ++i) {
            ASSERT_EQ(server.users[i].at("userid").as_int(), model[i]) << i;
            ASSERT_EQ(server.get_user(model[i], as_index), i);
            ASSERT_EQ(server.get_user("u" + std::to_string(model[i]), as_index), i);
        }
    }
}

}  // namespace

// ---- bounds ----

// A server without a connection whose cache keeps little, with what it tells collected.
class BoundedCacheTest : public CacheTest {
  protected:
    // These limits are set after the base fixture has fed its welcome, so the welcome is not
    // subject to them.
    BoundedCacheTest() {
        fed.client->cache_limits() = {.channels = 2, .users = 3, .files = 2, .keys = 6};
        // Every diagnostic must be a cache_full notice; its text is kept so tests can check what
        // was told and how often.
        fed.client->on_diagnostic([this](tt::Diagnostic kind, std::string_view text) {
            EXPECT_EQ(kind, tt::Diagnostic::cache_full);
            told.emplace_back(text);
        });
    }

    std::vector<std::string> told;
};

// The told order follows the first overflow of each kind. Channel 3 overflows first. User 3 still
// fits, but file 3 overflows next, and user 4 overflows last, at n=4.
TEST_F(BoundedCacheTest, RecordsBeyondTheBoundAreLeftOutAndToldOncePerKind) {
    for (int n = 1; n <= 5; ++n) {
        const auto id = std::to_string(n);
        feed({"addchannel chanid=" + id + " channel=\"/c" + id + "/\"",
              "loggedin userid=" + id + " nickname=\"u" + id + "\"",
              "addfile fileid=" + id + " filename=\"f" + id + "\" chanid=1"});
    }
    EXPECT_EQ(server.channels.size(), 2U);
    EXPECT_EQ(user_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(server.files.size(), 2U);
    EXPECT_EQ(told, (std::vector<std::string>{
                        "the cache keeps at most 2 channels: more are not cached",
                        "the cache keeps at most 2 files: more are not cached",
                        "the cache keeps at most 3 users: more are not cached",
                    }));
    // What the cache holds stays current, and a user who leaves makes room for the next.
    feed({"updatechannel chanid=2 topic=\"new\"", "adduser userid=3 chanid=2", "loggedout userid=1",
          "loggedin userid=6 nickname=\"u6\"", "loggedin userid=7 nickname=\"u7\""});
    EXPECT_EQ(server.get_channel(2)->at("topic"), ParamValue("new"));
    EXPECT_EQ(server.get_user(3)->at("chanid"), ParamValue(2));
    EXPECT_EQ(user_ids(), (std::vector<std::int64_t>{2, 3, 6}));
    EXPECT_EQ(server.get_user("u7"), nullptr);
    // User 7's refusal adds no notice, because the users' kind was already told.
    EXPECT_EQ(told.size(), 3U);
}

// A separate Fed applies the six-key limit before its welcome; of its eight keys only the first
// six are kept, and the session still opens.
TEST_F(BoundedCacheTest, TheWelcomeTakesNoKeyBeyondTheBound) {
    Fed welcomed("teamtalk userid=2 servername=\"tt5test\" usertimeout=60 a=1 b=2 c=3 d=4 e=5",
                 {.keys = 6});
    const auto& params = welcomed.client->state().server_params;
    EXPECT_EQ(keys(params),
              (std::vector<std::string>{"userid", "servername", "usertimeout", "a", "b", "c"}));
    EXPECT_EQ(welcomed.client->status(), tt::Session::Status::open);
    // The keys kept still take new values; others stay out.
    welcomed.feed({"serverupdate usertimeout=30 d=4"});
    EXPECT_EQ(params.at("usertimeout"), ParamValue(30));
    EXPECT_FALSE(params.contains("d"));
}

// Seven keys come before the keys that find each record. The record keeps the first four and its
// two finding keys, so that it can still be looked up. The file drops its chanid.
TEST_F(BoundedCacheTest, ARecordKeepsTheKeysThatFindItWhereverTheyStand) {
    const std::string before = " a=1 b=2 c=3 d=4 e=5 f=6 g=7";
    feed({"addchannel" + before + R"( channel="/late/" chanid=7)",
          "loggedin" + before + R"( nickname="late" userid=7)",
          "addfile" + before + R"( filename="late.txt" fileid=7 chanid=7)"});
    ASSERT_NE(server.get_channel(7), nullptr);
    EXPECT_EQ(server.get_channel("/late/"), server.get_channel(7));
    EXPECT_EQ(keys(*server.get_channel(7)),
              (std::vector<std::string>{"a", "b", "c", "d", "channel", "chanid"}));
    ASSERT_NE(server.get_user(7), nullptr);
    EXPECT_EQ(server.get_user("late"), server.get_user(7));
    ASSERT_EQ(server.files.size(), 1U);
    EXPECT_EQ(keys(server.files[0]),
              (std::vector<std::string>{"a", "b", "c", "d", "filename", "fileid"}));
    // Found by their keys, they can be taken out.
    feed({"removechannel chanid=7", "loggedout userid=7"});
    EXPECT_EQ(server.channels.size(), 0U);
    EXPECT_EQ(server.users.size(), 0U);
}

// Each iteration offers four new keys to alice, to the own record through joined, and to the
// server properties.
TEST_F(BoundedCacheTest, ARecordTakesNoKeyBeyondTheBound) {
    feed({R"(accepted userid=2 nickname="probe" usertype=1)",
          R"(loggedin userid=3 nickname="alice" usertype=1)"});
    // Each line brings keys that the record has not seen: the first make it up to six.
    for (int n = 0; n < 3; ++n) {
        std::string extra;
        for (int k = 0; k < 4; ++k)
            extra += " k" + std::to_string(n) + "_" + std::to_string(k) + "=" + std::to_string(k);
        feed({"updateuser userid=3" + extra, "joined chanid=1" + extra,
              "serverupdate usertimeout=60" + extra});
    }
    const tt::Record& alice = *server.get_user(3);
    // Alice starts with three keys, so the first three of k0 bring her to six and every later key
    // is refused.
    EXPECT_EQ(keys(alice),
              (std::vector<std::string>{"userid", "nickname", "usertype", "k0_0", "k0_1", "k0_2"}));
    EXPECT_EQ(server.me.size(), 6U);
    EXPECT_EQ(server.server_params.size(), 6U);
    // Nor does a command limit of the own account that the full record has not kept.
    feed({"updateuser userid=2 cmdflood=[1,1000]"});
    EXPECT_EQ(server.me.size(), 6U);
    EXPECT_FALSE(server.me.contains("cmdflood"));
    // Keys that a record holds still take new values.
    feed({R"(updateuser userid=3 nickname="alicia" k9=9)", "joined chanid=2"});
    EXPECT_EQ(server.get_user("alicia"), &alice);
    EXPECT_EQ(server.me.at("chanid"), ParamValue(2));
    // One notice per kind, in the order each first overflowed during the first iteration: users,
    // then the own account, then the server's properties.
    EXPECT_EQ(told, (std::vector<std::string>{
                        "the cache keeps at most 6 keys of one of its users and 65536 different "
                        "keys of all: more are not cached",
                        "the cache keeps at most 6 keys of the own account: more are not cached",
                        "the cache keeps at most 6 keys of the server's properties: more are not "
                        "cached",
                    }));
}
