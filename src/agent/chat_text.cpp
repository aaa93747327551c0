#include "agent/chat_text.hpp"

#include <QTextBoundaryFinder>

namespace agent {

QString WithoutLastCharacter(const QString& text) {
  if (text.isEmpty()) return text;
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  graphemes.toEnd();
  int end = graphemes.toPreviousBoundary();
  if (end < 0 || end >= text.size()) {
    // No boundary found: one code point.
    end = text.size() - 1;
    if (end > 0 && text.at(end).isLowSurrogate() && text.at(end - 1).isHighSurrogate()) --end;
  }
  return text.left(end);
}

}  // namespace agent
