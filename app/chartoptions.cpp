// chartoptions.cpp - the chart's options read from their words.
#include "chartoptions.h"

#include <cstddef>
#include <cstring>
#include <ctime>

namespace {

// The format is chosen by the name's ending alone; the file itself is not opened here.
struct Extension {
    const char* text;  // with the dot, lower case
    ChartFormat format;
};
constexpr Extension kExtensions[] = {
    {".pdf", ChartFormat::pdf}, {".svg", ChartFormat::svg}, {".png", ChartFormat::png}, {".fits", ChartFormat::fits}};

// Folds ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool parseChartFile(const char* text, ChartOptions* chart) {
    const size_t len = std::strlen(text);
    for (const Extension& e : kExtensions) {
        const size_t n = std::strlen(e.text);
        // A name, not the extension alone, and not a directory's.
        if (len <= n || text[len - n - 1] == '/') continue;
        bool same = true;
        // Only the typed name is folded, so an upper-case letter in the table would never match;
        // "M42.PDF" matches ".pdf".
        for (size_t k = 0; k < n; ++k) same = same && lower(text[len - n + k]) == e.text[k];
        if (!same) continue;
        // Keeps the caller's pointer, not a copy: text must outlive chart.
        chart->path = text;
        chart->format = e.format;
        return true;
    }
    return false;
}

bool parseChartNumber(const char* text, int lo, int hi, int* value) {
    long v = 0;
    const char* c = text;
    for (; *c >= '0' && *c <= '9'; ++c) {
        v = v * 10 + (*c - '0');
        // Checked at each digit so that a long run of them cannot overflow v: with hi 8192,
        // "99999" is refused at 9999.
        if (v > hi) return false;
    }
    // Refuses empty text, a sign and trailing characters. The lower bound waits until here because
    // a valid number starts small: 1024 passes through 1.
    if (c == text || *c != '\0' || v < lo) return false;
    *value = static_cast<int>(v);
    return true;
}

bool parseChartLabelText(const char* text, ChartLabelText* value) {
    constexpr struct {
        const char* name;
        ChartLabelText value;
    } kTexts[] = {{"both", ChartLabelText::both}, {"id", ChartLabelText::id}, {"mag", ChartLabelText::mag}};
    for (const auto& t : kTexts) {
        // Case matters here, unlike in file extensions: "ID" is refused.
        if (std::strcmp(text, t.name) != 0) continue;
        *value = t.value;
        return true;
    }
    return false;
}

bool parseChartPaper(const char* text, ChartPaper* value) {
    if (std::strcmp(text, "a4") == 0) {
        *value = ChartPaper::a4;
    } else if (std::strcmp(text, "letter") == 0) {
        *value = ChartPaper::letter;
    } else {
        return false;
    }
    return true;
}

long long chartDrawnAt(const char* sourceDateEpoch) {
    long long v = 0;
    const char* c = sourceDateEpoch;
    // The bound keeps v within long long; digits left unread by it make the test below fail, so
    // the clock is used.
    for (; c != nullptr && *c >= '0' && *c <= '9' && v < 1e15; ++c) v = v * 10 + (*c - '0');
    // Null, empty, signed or partly numeric text falls through to the clock, while "0" is a valid
    // date.
    if (c != nullptr && c != sourceDateEpoch && *c == '\0') return v;
    return static_cast<long long>(std::time(nullptr));
}
