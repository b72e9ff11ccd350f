#pragma once

// The plug-in's own texts in its string tables. Read by the resource compiler
// as well: plain defines only. The numbers straddle a block boundary (16 per
// block), where a slip in the block arithmetic shows at once.
#define IDS_ERROR_CAPTION 100
#define IDS_DROPWELL_CAPTION 101
#define IDS_SAVE_QUESTION_CAPTION 102
#define IDS_NOT_SAVED 110
#define IDS_SAVE_QUESTION 111
#define IDS_FAIL_TO_SAVE 112
#define IDS_NO_TEMP 113
#define IDS_NO_DELIVERY_APP 114
