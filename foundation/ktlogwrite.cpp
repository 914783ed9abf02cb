// Composition of an entry body from an event, and the text look-up companion.
// Every caller-supplied text is made safe before it goes into the entry, so that no request
// text can make the log ill-formed (which would get the whole log archived at its next opening),
// and bounded, so that no caller can make one entry large (LogConst::kDataBound, kFieldBound).
#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/strutil.h"
#include "foundation/xmlwriter.h"

namespace {

// Attribute values and element texts of an entry: characters XML does not allow as '?'.
constexpr OsUtil::XmlForm kLogAttribute{true, true, false, true};
constexpr OsUtil::XmlForm kLogContent{true, false, false, true};

constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

// What ends a cut text, as the request dump ends its own cut of a body.
std::string leftOutNote(std::size_t bytes) {
    return "\r\n[" + std::to_string(bytes) + " more bytes left out]";
}

// A text for a CDATA section, a byte at a time: with `escape` (the data of Write) '<' and '>' as
// "&#x3C;" and "&#x3E;", CR LF (any run of CRs before it too) and LF as "<br/>"; bytes 0xFE and
// 0xFF dropped, as uString drops them.
class CdataBytes {
public:
    // `crRun`: the longest run of CRs looked through for the LF that would fold it.
    CdataBytes(std::string_view in, bool escape, std::size_t crRun)
        : in_(in), escape_(escape), crRun_(crRun) {}

    // The next byte; false at the end.
    bool next(unsigned char& b) {
        for (;;) {
            if (!pending_.empty()) {
                b = static_cast<unsigned char>(pending_.front());
                pending_.remove_prefix(1);
                return true;
            }
            if (crLeft_ > 0) {
                --crLeft_;
                b = '\r';
                return true;
            }
            if (pos_ >= in_.size()) return false;
            unitStart_ = pos_;
            const char c = in_[pos_++];
            if (escape_ && c == '<') {
                pending_ = "&#x3C;";
            } else if (escape_ && c == '>') {
                pending_ = "&#x3E;";
            } else if (escape_ && c == '\n') {
                pending_ = "<br/>";
            } else if (escape_ && c == '\r') {
                std::size_t end = pos_;
                while (end < in_.size() && in_[end] == '\r' && end - unitStart_ < crRun_) ++end;
                if (end < in_.size() && in_[end] == '\n') {
                    pending_ = "<br/>";
                    pos_ = end + 1;
                } else {
                    crLeft_ = end - unitStart_;
                    pos_ = end;
                }
            } else if (static_cast<unsigned char>(c) < 0xFE) {
                b = static_cast<unsigned char>(c);
                return true;
            }
        }
    }
    // Whether every byte made of the input read so far was handed out.
    bool atUnitEnd() const { return pending_.empty(); }
    // Bytes of the input whose every byte was handed out.
    std::size_t consumed() const { return pending_.empty() ? pos_ - crLeft_ : unitStart_; }

private:
    std::string_view in_;
    bool escape_;
    std::size_t crRun_;
    std::size_t pos_ = 0;        // the next input byte
    std::size_t unitStart_ = 0;  // the input byte the pending bytes stand for
    std::string_view pending_;   // bytes of a reference or "<br/>" still to hand out
    std::size_t crLeft_ = 0;     // CRs of a run read ahead, still to hand out
};

// The next character as uString reads UTF-8 (a lead byte takes the next bytes whatever they
// are); false where it stops reading: the end, a zero, a byte that starts no character it knows.
bool nextCharacter(CdataBytes& bytes, std::uint32_t& c) {
    unsigned char b = 0;
    if (!bytes.next(b) || b == 0) return false;
    unsigned char x = 0;
    if (b <= 0x7F) {
        c = b;
    } else if (b >= 0xC0 && b <= 0xDF) {
        bytes.next(x);
        c = ((b & 0x1Fu) << 6) | (x & 0x3Fu);
    } else if (b >= 0xE0 && b <= 0xEF) {
        if (!bytes.next(x)) return false;
        unsigned char y = 0;
        bytes.next(y);
        c = ((b & 0x0Fu) << 12) | ((x & 0x3Fu) << 6) | (y & 0x3Fu);
    } else {
        return false;
    }
    return c != 0;
}

// The text of a CDATA section of an entry in one pass: the bytes of CdataBytes read as
// characters, those XML does not allow as '?', and "]]>" split across two sections. A text
// longer than `bound` bytes is cut after a whole character, where the note of the bytes left out
// still fits, and ends with that note: the work and the memory grow with what is kept.
std::string cdataText(std::string_view in, bool escape, std::size_t bound) {
    std::string note;
    std::size_t room = bound;
    if (bound != kUnbounded) {
        note = cdataText(leftOutNote(in.size()), escape, kUnbounded);
        room = bound > note.size() ? bound - note.size() : 0;
    }
    CdataBytes bytes(in, escape, bound == kUnbounded ? kUnbounded : bound + 1);
    std::string out;
    out.reserve(std::min(in.size() + in.size() / 8, room) + 16);
    std::size_t keptLength = 0;    // the longest whole start that leaves room for the note
    std::size_t keptConsumed = 0;  // input bytes it stands for
    std::uint32_t c = 0, before = 0, beforeThat = 0;
    while (nextCharacter(bytes, c)) {
        if (c == '>' && before == ']' && beforeThat == ']') {
            out += "]]><![CDATA[>";
        } else {
            OsUtil::appendUtf8(out, OsUtil::isXmlChar(c) ? c : '?');
        }
        beforeThat = before;
        before = c;
        if (out.size() > bound) {
            out.resize(keptLength);
            out += cdataText(leftOutNote(in.size() - keptConsumed), escape, kUnbounded);
            return out;
        }
        if (out.size() <= room && bytes.atUnitEnd()) {
            keptLength = out.size();
            keptConsumed = bytes.consumed();
        }
    }
    return out;
}

// A text from outside as logEscapeText writes it, with at most `bound` bytes: a longer one is cut
// after a whole character and ends with the note of the bytes left out.
uString boundedText(const uString& text, std::size_t bound) {
    const std::wstring& in = text.wstr();
    std::wstring out;
    out.reserve(std::min(in.size(), bound));
    if (OsUtil::appendXmlEscaped(out, in, kLogAttribute, bound) == in.size()) return uString(out);
    // Too long: again, with room for the note.
    const std::size_t noteRoom = leftOutNote(text.length()).size();
    out.clear();
    const std::size_t kept =
        OsUtil::appendXmlEscaped(out, in, kLogAttribute, bound > noteRoom ? bound - noteRoom : 0);
    std::size_t keptBytes = 0;
    for (std::size_t i = 0; i < kept; ++i) {
        const std::uint32_t c = static_cast<std::uint32_t>(in[i]);
        keptBytes += c < 0x80 ? 1 : c < 0x800 ? 2 : 3;  // as uString writes it
    }
    const std::size_t left = text.length() > keptBytes ? text.length() - keptBytes : 0;
    const std::string note = leftOutNote(left);
    out.append(note.begin(), note.end());
    return uString(out);
}

}  // namespace

uString logEscapeText(const uString& text) {
    return uString(OsUtil::xmlEscaped(text.wstr(), kLogAttribute));
}

uString logEscapeCdata(const uString& text) {
    return uString(cdataText(text.str(), false, kUnbounded));
}

uString logDataText(const uString& data) {
    return uString(cdataText(data.str(), true, kUnbounded));
}

void ktLog::Event::WriteElements(Xml::Writer&) const {}

void KTALog::Event::WriteElements(Xml::Writer& writer) const {
    if (!taskData.isEmpty())
        Xml::CDATA_Node node(writer, "taskData",
                             uString(cdataText(taskData.str(), false, LogConst::kDataBound)));
    if (resultCode != -1) {
        Xml::Node code(writer, "code", true);
        code["result"] = resultCode;
    }
}

uString ktLog::Write(const Event& event) { return writeEntry(event, true); }

uString ktLog::WriteUnescaped(const Event& event) { return writeEntry(event, false); }

uString ktLog::writeEntry(const Event& event, bool escape) {
    Xml::Writer writer;
    // The event's own texts are read where they are, never copied whole: they may be huge.
    const uString typeName = event.taskId.isEmpty() ? event.GetTypeName() : uString();
    const uString& taskId = event.taskId.isEmpty() ? typeName : event.taskId;
    { Xml::Node node(writer, "userId", boundedText(event.userId, LogConst::kFieldBound), true); }
    { Xml::Node node(writer, "taskid", boundedText(taskId, LogConst::kFieldBound), false); }
    { Xml::Node node(writer, "msgid", event.msgId, false); }

    MsgTable::LangMap texts;
    if (event.text.isEmpty()) {
        try {
            MsgTable::Instance(uString()).FindMessage(event.msgId, texts);
        } catch (const char*) {
            // No message table in this process: the entry carries no texts.
        }
    }
    int severity = event.severity;
    if (severity == -1 && !texts.empty()) severity = texts.begin()->second.severity;
    { Xml::Node node(writer, "severity", severity, false); }

    {
        Xml::CDATA_Node node(writer, "data",
                             uString(cdataText(event.data.str(), escape, LogConst::kDataBound)));
    }

    event.WriteElements(writer);

    if (event.entryId.isEmpty()) {
        std::vector<uString> args;
        args.reserve(event.args.size());
        for (const uString& a : event.args) args.push_back(boundedText(a, LogConst::kFieldBound));
        Xml::Node xlates(writer, "xlates", false);
        if (!texts.empty()) {
            for (const auto& lt : texts) {
                uString text =
                    lt.second.markup
                        ? lt.second.text
                        : uString(OsUtil::xmlEscaped(lt.second.text.wstr(), kLogContent));
                text.substituteArgs(args);
                Xml::Node xlate(writer, "xlate", text, false);
                xlate["lang"] = logEscapeText(lt.first);
            }
        } else {
            uString text(OsUtil::xmlEscaped(event.text.wstr(), kLogContent));
            text.substituteArgs(args);
            Xml::Node xlate(writer, "xlate", text, false);
            xlate["lang"] = "en";
        }
    } else {
        Xml::Node xlates(writer, "xlates", event.text, true);
    }
    return AppendRecord("entry", writer.text(), true, event.entryId, event.timestamp);
}

uString ktLog::GetMessageText(int msgId, const std::vector<uString>& args,
                              const uString& language) {
    try {
        return MsgTable::Instance(uString()).GetMessage(msgId, args, language);
    } catch (const char*) {
        return uString();
    }
}
