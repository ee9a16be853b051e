// The identifiers of the tile's texts in the module's string tables (tile_texts.rc). Plain
// macros, as the resource compiler reads this file too. Sixteen texts share one string
// block, so the range is kept dense.
#pragma once

#define IDS_TILE_FIRST 100

#define IDS_TITLE 100
#define IDS_OTHER_USER 101
#define IDS_USERNAME_LABEL 102
#define IDS_PASSWORD_LABEL 103
#define IDS_SHOW_PASSWORD 104
#define IDS_METHOD_LABEL 105
#define IDS_OTP_LABEL 106
#define IDS_SUBMIT_LABEL 107
#define IDS_SEND_LINK 108
#define IDS_RESEND_LINK 109
#define IDS_NO_METHOD 110
#define IDS_TELEGRAM_ITEM 111
#define IDS_TOTP_ITEM 112

#define IDS_ENTER_USERNAME_AND_PASSWORD 113
#define IDS_ENTER_PASSWORD 114
#define IDS_ENTER_CODE 115
#define IDS_SIGNING_IN 116
#define IDS_TOTP_PROMPT 117
#define IDS_PRESS_SEND 118
#define IDS_ENTER_CODE_OR_RESEND 119
#define IDS_CODE_SENT 120
#define IDS_CODE_RESENT 121
#define IDS_CODE_REQUEST_FAILED 122
#define IDS_ENTER_USERNAME_FIRST 123
#define IDS_ENTER_PASSWORD_FIRST 124
#define IDS_NOT_REQUIRED 125
#define IDS_USERNAME_REQUIRED 126
#define IDS_USERNAME_TOO_LONG 127
#define IDS_USERNAME_UNCARRIABLE 128
#define IDS_WRONG_CODE 129
#define IDS_CODE_NOT_CHECKED 130
#define IDS_CHALLENGE_FAILED 131
#define IDS_TELEGRAM_NOT_CONFIGURED 132
#define IDS_TELEGRAM_SEND_FAILED 133
#define IDS_RESEND_WAIT 134
#define IDS_PACK_FAILED 135
#define IDS_PACKAGE_RESOLVE_FAILED 136
#define IDS_UNKNOWN_ACCOUNT 137
#define IDS_CREDENTIAL_TOO_LONG 144
// When Windows refuses the password and gives no sentence of its own.
#define IDS_PASSWORD_REFUSED 145
// VerifyOtp: the service could not check the code now (a record it could not use).
#define IDS_VERIFY_NOT_CHECKED 146

#define IDS_VERIFY_NO_SESSION 138
#define IDS_VERIFY_EXPIRED 139
#define IDS_VERIFY_NO_ATTEMPTS 140
#define IDS_VERIFY_INVALID_CODE 141
#define IDS_VERIFY_INVALID_FORMAT 142
#define IDS_VERIFY_INVALID_CHALLENGE 143

#define IDS_TILE_LAST 146
