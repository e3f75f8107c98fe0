// Entry names from the packing system's code page to UTF-8, on Linux: code
// page 1252 by a table of our own (DecodeCp1252), any other through iconv.
#include <errno.h>
#include <iconv.h>
#include <string.h>
#include <strings.h>

#include "unvelmor.h"

static const char REPLACEMENT[] = "\xEF\xBF\xBD";

bool StartNameDecoder(NameDecoder *decoder, const char *codePage)
{
    if (codePage == NULL)
        codePage = "1252";
    decoder->codePage = codePage;
    // "932", "cp932" and "CP932" are one code page; 65001 is Windows' UTF-8.
    std::string name = codePage;
    if (strncasecmp(codePage, "CP", 2) == 0)
        name = codePage + 2;
    bool number = !name.empty() && strspn(name.c_str(), "0123456789") == name.size();
    if (number && name == "65001")
        name = "UTF-8";
    else if (number)
        name = "CP" + name;
    else
        name = codePage;
    decoder->ownTable = name == "CP1252";
    if (decoder->ownTable)
        return true;
    iconv_t converter = iconv_open("UTF-8", name.c_str());
    if (converter == (iconv_t)-1)
        return false;
    decoder->converter = converter;
    return true;
}

void FinishNameDecoder(NameDecoder *decoder)
{
    if (decoder->converter != nullptr)
        iconv_close((iconv_t)decoder->converter);
    decoder->converter = nullptr;
}

void DecodeEntryName(NameDecoder *decoder, Entry *entry)
{
    entry->textDecodes = true;
    if (decoder->ownTable) {
        entry->textLength = DecodeCp1252(entry->name, entry->nameLength, entry->text);
        return;
    }
    iconv_t converter = (iconv_t)decoder->converter;
    iconv(converter, NULL, NULL, NULL, NULL);  // the initial shift state
    char *in = (char *)entry->name;
    size_t inLeft = entry->nameLength;
    char *out = entry->text;
    // Room for a U+FFFD per byte and the NUL is always kept.
    size_t outLeft = sizeof entry->text - 1;
    while (inLeft > 0) {
        if (iconv(converter, &in, &inLeft, &out, &outLeft) != (size_t)-1)
            break;
        // A byte that starts no character: U+FFFD for it, on from the next.
        entry->textDecodes = false;
        if (errno == E2BIG || outLeft < 3) {
            inLeft = 0;
            break;
        }
        memcpy(out, REPLACEMENT, 3);
        out += 3;
        outLeft -= 3;
        in++;
        inLeft--;
        iconv(converter, NULL, NULL, NULL, NULL);
    }
    // A stateful code page may hold back its last character until here.
    if (iconv(converter, NULL, NULL, &out, &outLeft) == (size_t)-1)
        entry->textDecodes = false;
    *out = 0;
    entry->textLength = (size_t)(out - entry->text);
}
