// Editing the chat's text.
#pragma once

#include <QString>

namespace agent {

// `text` without its last character as the user sees it: a whole code point
// (both halves of a surrogate pair) at least, and a whole grapheme cluster
// (a letter with its combining marks) where Qt finds one. Empty stays empty.
QString WithoutLastCharacter(const QString& text);

}  // namespace agent
