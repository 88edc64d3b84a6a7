#pragma once

// Everything of the protocol model in one include.

#include "oru/model/api_error.hpp"
#include "oru/model/box.hpp"
#include "oru/model/enum_info.hpp"
#include "oru/model/enums.hpp"
#include "oru/model/guild.hpp"
#include "oru/model/ids.hpp"
#include "oru/model/limits.hpp"
#include "oru/model/message.hpp"
#include "oru/model/notification_settings.hpp"
#include "oru/model/permissions.hpp"
#include "oru/model/stringish.hpp"
#include "oru/model/tags.hpp"
#include "oru/model/time.hpp"
#include "oru/model/token.hpp"
#include "oru/model/user.hpp"
#include "oru/model/voice.hpp"
