#pragma once
// A phrase of several words in each script: Japanese, Chinese and Thai write
// no spaces between words, English is the control. Each has 8 to 25 words.
#include <string_view>

namespace clipwren::testing {

struct ScriptPhrase {
    const char* language;
    std::string_view phrase;
};

inline constexpr ScriptPhrase kScriptPhrases[] = {
    {"en", "We set up the cloud backup step by step today. "},
    {"ja", "今日はクラウドバックアップの設定方法を順番に説明していきます。"},
    {"zh", "今天我们一步一步地介绍云备份的设置方法。"},
    {"th", "วันนี้เราจะอธิบายวิธีตั้งค่าการสำรองข้อมูลบนคลาวด์ทีละขั้นตอน "},
};

}  // namespace clipwren::testing
