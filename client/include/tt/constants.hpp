// The protocol's numeric vocabulary. The families are open sets: a value that matches no
// constant is still an ordinary whole number.
#pragma once

#include <cstdint>

namespace tt {

/// @addtogroup constants
/// @{

/// @name Message types
/// @{

/// A message type: the `type` parameter of a text message.
inline constexpr std::int64_t NONE_MSG = 0;
inline constexpr std::int64_t USER_MSG = 1;       ///< private message to one user
inline constexpr std::int64_t CHANNEL_MSG = 2;    ///< message to a channel
inline constexpr std::int64_t BROADCAST_MSG = 3;  ///< message to the whole server
inline constexpr std::int64_t CUSTOM_MSG = 4;

/// @}

/// @name User types
/// @{

/// A user type: the `usertype` parameter of a user.
inline constexpr std::int64_t USERTYPE_NONE = 0;
inline constexpr std::int64_t USERTYPE_DEFAULT = 1;
inline constexpr std::int64_t USERTYPE_ADMIN = 2;

/// @}

/// @name Command error codes
/// @{

/// A command error code: the `number` parameter of an `error` event.
inline constexpr std::int64_t CMD_ERR_SUCCESS = 0;
inline constexpr std::int64_t CMD_ERR_SYNTAX_ERROR = 1000;
inline constexpr std::int64_t CMD_ERR_UNKNOWN_COMMAND = 1001;
inline constexpr std::int64_t CMD_ERR_MISSING_PARAMETER = 1002;
inline constexpr std::int64_t CMD_ERR_INCOMPATIBLE_PROTOCOLS = 1003;
inline constexpr std::int64_t CMD_ERR_UNKNOWN_AUDIOCODEC = 1004;
inline constexpr std::int64_t CMD_ERR_INVALID_USERNAME = 1005;
inline constexpr std::int64_t CMD_ERR_INCORRECT_CHANNEL_PASSWORD = 2001;
inline constexpr std::int64_t CMD_ERR_INVALID_ACCOUNT = 2002;
inline constexpr std::int64_t CMD_ERR_MAX_SERVER_USERS_EXCEEDED = 2003;
inline constexpr std::int64_t CMD_ERR_MAX_CHANNEL_USERS_EXCEEDED = 2004;
inline constexpr std::int64_t CMD_ERR_SERVER_BANNED = 2005;
inline constexpr std::int64_t CMD_ERR_NOT_AUTHORIZED = 2006;
inline constexpr std::int64_t CMD_ERR_MAX_DISKUSAGE_EXCEEDED = 2008;
inline constexpr std::int64_t CMD_ERR_INCORRECT_OP_PASSWORD = 2010;
inline constexpr std::int64_t CMD_ERR_AUDIOCODEC_BITRATE_LIMIT_EXCEEDED = 2011;
inline constexpr std::int64_t CMD_ERR_MAX_LOGINS_PER_IPADDRESS_EXCEEDED = 2012;
inline constexpr std::int64_t CMD_ERR_MAX_CHANNELS_EXCEEDED = 2013;
inline constexpr std::int64_t CMD_ERR_COMMAND_FLOOD = 2014;
inline constexpr std::int64_t CMD_ERR_CHANNEL_BANNED = 2015;
inline constexpr std::int64_t CMD_ERR_NOT_LOGGEDIN = 3000;
inline constexpr std::int64_t CMD_ERR_ALREADY_LOGGEDIN = 3001;
inline constexpr std::int64_t CMD_ERR_NOT_IN_CHANNEL = 3002;
inline constexpr std::int64_t CMD_ERR_ALREADY_IN_CHANNEL = 3003;
inline constexpr std::int64_t CMD_ERR_CHANNEL_ALREADY_EXISTS = 3004;
inline constexpr std::int64_t CMD_ERR_CHANNEL_NOT_FOUND = 3005;
inline constexpr std::int64_t CMD_ERR_USER_NOT_FOUND = 3006;
inline constexpr std::int64_t CMD_ERR_BAN_NOT_FOUND = 3007;
inline constexpr std::int64_t CMD_ERR_FILETRANSFER_NOT_FOUND = 3008;
inline constexpr std::int64_t CMD_ERR_OPENFILE_FAILED = 3009;
inline constexpr std::int64_t CMD_ERR_ACCOUNT_NOT_FOUND = 3010;
inline constexpr std::int64_t CMD_ERR_FILE_NOT_FOUND = 3011;
inline constexpr std::int64_t CMD_ERR_FILE_ALREADY_EXISTS = 3012;
inline constexpr std::int64_t CMD_ERR_FILESHARING_DISABLED = 3013;
inline constexpr std::int64_t CMD_ERR_CHANNEL_HAS_USERS = 3015;
inline constexpr std::int64_t CMD_ERR_LOGINSERVICE_UNAVAILABLE = 3016;

/// @}

/// @name User rights
/// @{

/// A user right: one bit per right (bits 0 to 20), and four combinations.
inline constexpr std::int64_t USERRIGHT_NONE = 0x0;
inline constexpr std::int64_t USERRIGHT_MULTI_LOGIN = 0x1;
inline constexpr std::int64_t USERRIGHT_VIEW_ALL_USERS = 0x2;
inline constexpr std::int64_t USERRIGHT_CREATE_TEMPORARY_CHANNEL = 0x4;
inline constexpr std::int64_t USERRIGHT_MODIFY_CHANNELS = 0x8;
inline constexpr std::int64_t USERRIGHT_TEXTMESSAGE_BROADCAST = 0x10;
inline constexpr std::int64_t USERRIGHT_KICK_USERS = 0x20;
inline constexpr std::int64_t USERRIGHT_BAN_USERS = 0x40;
inline constexpr std::int64_t USERRIGHT_MOVE_USERS = 0x80;
inline constexpr std::int64_t USERRIGHT_OPERATOR_ENABLE = 0x100;
inline constexpr std::int64_t USERRIGHT_UPLOAD_FILES = 0x200;
inline constexpr std::int64_t USERRIGHT_DOWNLOAD_FILES = 0x400;
inline constexpr std::int64_t USERRIGHT_UPDATE_SERVERPROPERTIES = 0x800;
inline constexpr std::int64_t USERRIGHT_TRANSMIT_VOICE = 0x1000;
inline constexpr std::int64_t USERRIGHT_TRANSMIT_VIDEOCAPTURE = 0x2000;
inline constexpr std::int64_t USERRIGHT_TRANSMIT_DESKTOP = 0x4000;
inline constexpr std::int64_t USERRIGHT_TRANSMIT_DESKTOPINPUT = 0x8000;
inline constexpr std::int64_t USERRIGHT_TRANSMIT_MEDIAFILE_AUDIO = 0x10000;
inline constexpr std::int64_t USERRIGHT_TRANSMIT_MEDIAFILE_VIDEO = 0x20000;
inline constexpr std::int64_t USERRIGHT_TRANSMIT_MEDIAFILE =
    USERRIGHT_TRANSMIT_MEDIAFILE_AUDIO | USERRIGHT_TRANSMIT_MEDIAFILE_VIDEO;
inline constexpr std::int64_t USERRIGHT_LOCKED_NICKNAME = 0x40000;
inline constexpr std::int64_t USERRIGHT_LOCKED_STATUS = 0x80000;
inline constexpr std::int64_t USERRIGHT_RECORD_VOICE = 0x100000;
/// The rights of a new default account.
inline constexpr std::int64_t USERRIGHT_DEFAULT =
    USERRIGHT_MULTI_LOGIN | USERRIGHT_VIEW_ALL_USERS | USERRIGHT_CREATE_TEMPORARY_CHANNEL |
    USERRIGHT_UPLOAD_FILES | USERRIGHT_DOWNLOAD_FILES | USERRIGHT_TRANSMIT_VOICE |
    USERRIGHT_TRANSMIT_VIDEOCAPTURE | USERRIGHT_TRANSMIT_DESKTOP | USERRIGHT_TRANSMIT_DESKTOPINPUT |
    USERRIGHT_TRANSMIT_MEDIAFILE;
/// Every single right except the two locks (bits 0 to 17 and 20), as the protocol fixes it.
inline constexpr std::int64_t USERRIGHT_ALL = 0x13FFFF;
/// Every known right, the two locks included (bits 0 to 20).
inline constexpr std::int64_t USERRIGHT_KNOWN_MASK = 0x1FFFFF;
/// @}

/// @name Rights of newer servers
/// @{

/// A right of newer servers, above the known mask: without it an account sends no texts of that
/// kind.
inline constexpr std::int64_t USERRIGHT_TEXTMESSAGE_USER = 0x400000;
inline constexpr std::int64_t USERRIGHT_TEXTMESSAGE_CHANNEL = 0x800000;
/// The rights that a server gives a new ordinary account: USERRIGHT_DEFAULT and the texts.
inline constexpr std::int64_t USERRIGHT_DEFAULT_ACCOUNT =
    USERRIGHT_DEFAULT | USERRIGHT_TEXTMESSAGE_USER | USERRIGHT_TEXTMESSAGE_CHANNEL;

/// @}

/// @name Channel types
/// @{

/// A channel type: the `type` parameter of a channel, one bit per property.
inline constexpr std::int64_t CHANNEL_DEFAULT = 0x0;  ///< removed when its last user leaves
inline constexpr std::int64_t CHANNEL_PERMANENT = 0x1;
inline constexpr std::int64_t CHANNEL_SOLO_TRANSMIT = 0x2;
inline constexpr std::int64_t CHANNEL_CLASSROOM = 0x4;
inline constexpr std::int64_t CHANNEL_OPERATOR_RECVONLY = 0x8;
inline constexpr std::int64_t CHANNEL_NO_VOICEACTIVATION = 0x10;
inline constexpr std::int64_t CHANNEL_NO_RECORDING = 0x20;

/// @}

/// @name Ban types
/// @{

/// A ban type: the `type` parameter of a ban, one bit per property.
inline constexpr std::int64_t BANTYPE_NONE = 0x0;
inline constexpr std::int64_t BANTYPE_CHANNEL = 0x1;   ///< from one channel, not the server
inline constexpr std::int64_t BANTYPE_IPADDR = 0x2;    ///< by address
inline constexpr std::int64_t BANTYPE_USERNAME = 0x4;  ///< by account name

/// @}

/// @name Subscriptions
/// @{

/// A subscription: a bit of a user's `sublocal` and `subpeer`, what one client receives from
/// another.
inline constexpr std::int64_t SUBSCRIBE_NONE = 0x0;
inline constexpr std::int64_t SUBSCRIBE_USER_MSG = 0x1;
inline constexpr std::int64_t SUBSCRIBE_CHANNEL_MSG = 0x2;
inline constexpr std::int64_t SUBSCRIBE_BROADCAST_MSG = 0x4;
inline constexpr std::int64_t SUBSCRIBE_CUSTOM_MSG = 0x8;
inline constexpr std::int64_t SUBSCRIBE_VOICE = 0x10;
inline constexpr std::int64_t SUBSCRIBE_VIDEOCAPTURE = 0x20;
inline constexpr std::int64_t SUBSCRIBE_DESKTOP = 0x40;
inline constexpr std::int64_t SUBSCRIBE_DESKTOPINPUT = 0x80;
inline constexpr std::int64_t SUBSCRIBE_MEDIAFILE = 0x100;

/// @}

/// @}

}  // namespace tt
