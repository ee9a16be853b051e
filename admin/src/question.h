// A question put to the administrator whose buttons say what they do (Save, Don't save),
// rather than Yes and No explained in the text.
#pragma once

#include <string>
#include <vector>

namespace kiv {
namespace admin {

struct Question {
    std::wstring instruction;           // what is asked, naming what it acts on
    std::wstring content;               // the details below it
    std::vector<std::wstring> buttons;  // "&Save", "Do&n't save"...; the first is the default
};

// The answer when the administrator pressed Cancel or Escape, or closed the question.
inline constexpr int kCancelled = -1;

}  // namespace admin
}  // namespace kiv
