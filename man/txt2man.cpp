/*
 * Turns a manual page kept as plain text into roff for man(1).  The text:
 *
 *   a line in capitals at the left margin   a section heading
 *   a blank line                            the end of a paragraph
 *   "  TERM  text" (two spaces in front,    an item: TERM in bold, then the
 *   two or more after TERM)                 text, continued by the lines
 *                                           below it that are indented
 *   four spaces in front, outside an item   a line shown as it is
 *   anything else                           running text
 *
 * Usage: morva0_txt2man NAME SECTION DATE VERSION < page.txt > page.roff
 */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <iostream>
#include <string>

namespace {

/* Text for roff: backslashes and hyphens kept as they are, and no line
 * that roff would read as a request. */
std::string escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
    }
    if (!out.empty() && (out[0] == '.' || out[0] == '\''))
        out = "\\&" + out;
    return out;
}

bool heading(const std::string &l)
{
    if (l.empty() || !isupper((unsigned char)l[0]))
        return false;
    for (char c : l)
        if (!isupper((unsigned char)c) && c != ' ' && c != '-')
            return false;
    return true;
}

size_t indent(const std::string &l)
{
    size_t n = 0;
    while (n < l.size() && l[n] == ' ')
        n++;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: %s NAME SECTION DATE VERSION < text > roff\n", argv[0]);
        return 2;
    }
    std::string upper = argv[1];
    for (char &c : upper)
        c = char(toupper((unsigned char)c));
    printf(".TH \"%s\" \"%s\" \"%s\" \"morva0 %s\" \"morva0 manual\"\n", escape(upper).c_str(),
           argv[2], argv[3], argv[4]);
    enum { TEXT, ITEM, LITERAL } state = TEXT;
    bool fresh = true; /* nothing since the last heading or paragraph */
    std::string line;
    while (std::getline(std::cin, line)) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        size_t in = indent(line);
        if (line.empty()) {
            if (state == LITERAL)
                printf(".fi\n.RE\n");
            state = TEXT;
            fresh = true;
            continue;
        }
        if (in == 0 && heading(line)) {
            if (state == LITERAL)
                printf(".fi\n.RE\n");
            printf(".SH %s\n", escape(line).c_str());
            state = TEXT;
            fresh = false;
            continue;
        }
        if (state == ITEM && in >= 4) {
            printf("%s\n", escape(line.substr(in)).c_str());
            continue;
        }
        if (in == 2) {
            if (state == LITERAL)
                printf(".fi\n.RE\n");
            std::string body = line.substr(2);
            size_t gap = body.find("  ");
            std::string term = body.substr(0, gap);
            printf(".TP\n.B %s\n", escape(term).c_str());
            if (gap != std::string::npos)
                printf("%s\n", escape(body.substr(body.find_first_not_of(' ', gap))).c_str());
            state = ITEM;
            fresh = false;
            continue;
        }
        if (in >= 4) {
            if (state != LITERAL)
                printf(".PP\n.RS 4\n.nf\n");
            printf("%s\n", escape(line.substr(4)).c_str());
            state = LITERAL;
            continue;
        }
        if (state == LITERAL)
            printf(".fi\n.RE\n");
        if (fresh || state != TEXT)
            printf(".PP\n");
        printf("%s\n", escape(line.substr(in)).c_str());
        state = TEXT;
        fresh = false;
    }
    if (state == LITERAL)
        printf(".fi\n.RE\n");
    return 0;
}
