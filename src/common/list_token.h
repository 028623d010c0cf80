#pragma once

namespace kv {

// Re-entrant tokenizer. Start with *cursor == nullptr; each call returns the
// next non-empty entry (its ending separator overwritten with a terminator)
// or nullptr at the end, when *cursor is cleared again.
char* NextListToken(char* text, const char* separators, char** cursor);

}  // namespace kv
