#include "cserialportinfo.h"

#include "portlist.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace {

template<std::size_t N> void copyField(char (&field)[N], const std::string &text)
{
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

std::size_t digitsEnd(const std::string &text, std::size_t from)
{
    while (from < text.size() && isDigit(text[from]))
        ++from;
    return from;
}

// Negative, zero or positive as the number in a[aFrom, aEnd) is below, equal
// to or above the one in b[bFrom, bEnd); leading zeros do not count.
int compareNumbers(const std::string &a, std::size_t aFrom, std::size_t aEnd, const std::string &b,
                   std::size_t bFrom, std::size_t bEnd)
{
    while (aFrom + 1 < aEnd && a[aFrom] == '0')
        ++aFrom;
    while (bFrom + 1 < bEnd && b[bFrom] == '0')
        ++bFrom;
    if (aEnd - aFrom != bEnd - bFrom)
        return aEnd - aFrom < bEnd - bFrom ? -1 : 1;
    return a.compare(aFrom, aEnd - aFrom, b, bFrom, bEnd - bFrom);
}

} // namespace

SerialPortInfo makePortInfo(const std::string &portName, const std::string &description)
{
    SerialPortInfo info {};
    copyField(info.portName, portName);
    copyField(info.description, description);
    return info;
}

bool naturalLess(const std::string &a, const std::string &b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const std::size_t aEnd = digitsEnd(a, i);
            const std::size_t bEnd = digitsEnd(b, j);
            const int order = compareNumbers(a, i, aEnd, b, j, bEnd);
            if (order != 0)
                return order < 0;
            i = aEnd;
            j = bEnd;
        } else if (a[i] != b[j]) {
            return a[i] < b[j];
        } else {
            ++i;
            ++j;
        }
    }
    if (i < a.size() || j < b.size())
        return j < b.size() && i == a.size();
    return a < b; // equal but for leading zeros
}

std::vector<SerialPortInfo> CSerialPortInfo::availablePortInfos() { return platformPortInfos(); }
