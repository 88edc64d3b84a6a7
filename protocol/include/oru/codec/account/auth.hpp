#pragma once

// The account commands' request bodies, written compact in their key order.

#include "oru/json/record.hpp"
#include "oru/model/account/auth.hpp"

ORU_JSON_DECLARE_RECORD(oru::model::RegisterRequest)
ORU_JSON_DECLARE_RECORD(oru::model::LoginRequest)
ORU_JSON_DECLARE_RECORD(oru::model::VerifyEmailRequest)
ORU_JSON_DECLARE_RECORD(oru::model::TicketRequest)
ORU_JSON_DECLARE_RECORD(oru::model::ChangePasswordRequest)
ORU_JSON_DECLARE_RECORD(oru::model::PasswordResetRequest)
ORU_JSON_DECLARE_RECORD(oru::model::PasswordResetConfirmRequest)
