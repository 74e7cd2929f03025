// printable.h - text from a file, the command line or the environment made
// printable before it goes into a one-line message: one policy for every
// front end (control characters shown as '?', other bytes kept, so that
// UTF-8 text reads as typed; the XML and HTML writers replace what their
// documents cannot hold), and its ASCII form for the service's documents,
// which hold printable ASCII alone.
#ifndef APP_PRINTABLE_H
#define APP_PRINTABLE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace support {

// c as a message shows it: a control character (below 0x20, or 0x7f) as '?'.
char shownChar(char c);

// text with each byte as shownChar shows it; with most above 0, cut after
// most bytes and "..." put behind when it is longer.
std::string printable(std::string_view text, size_t most = 0);

// The same for a document that must be printable ASCII throughout (the
// service's error documents): every byte outside 0x20 to 0x7e shown as '?'.
std::string printableAscii(std::string_view text, size_t most = 0);

// text with valid UTF-8 kept (a unit mark such as a degree sign reads as
// typed), a control character shown as '?', and each byte of an invalid
// UTF-8 sequence as \xHH: for a note that quotes the operator's words.
std::string printableUtf8(std::string_view text);

// Formats a one-line message into out (size > 0 bytes, cut to fit) with each
// control character shown as '?', as refusals show the operator's text.
[[gnu::format(printf, 3, 4)]] void formatShown(char* out, size_t size, const char* format, ...);

}  // namespace support

#endif
