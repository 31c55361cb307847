// The ttclient library: a client for the TeamTalk 5 TCP text protocol.
#pragma once

#include "tt/codec.hpp"
#include "tt/constants.hpp"
#include "tt/errors.hpp"
#include "tt/param.hpp"
#include "tt/record_list.hpp"
#include "tt/server.hpp"
#include "tt/subscriber.hpp"
