#pragma once

// Everything of the protocol model in one include.

#include "oru/model/account/notification_settings.hpp"
#include "oru/model/account/user.hpp"
#include "oru/model/common/api_error.hpp"
#include "oru/model/common/box.hpp"
#include "oru/wire/enum_info.hpp"
#include "oru/model/common/enums.hpp"
#include "oru/model/common/ids.hpp"
#include "oru/model/common/limits.hpp"
#include "oru/model/common/permissions.hpp"
#include "oru/model/common/stringish.hpp"
#include "oru/model/common/tags.hpp"
#include "oru/model/common/time.hpp"
#include "oru/model/common/token.hpp"
#include "oru/model/guild/guild.hpp"
#include "oru/model/message/message.hpp"
#include "oru/model/voice/voice.hpp"
