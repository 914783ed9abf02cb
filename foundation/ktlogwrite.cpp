// Composition of an entry body from an event, and the text look-up companion.
// Every caller-supplied text is made safe before it goes into the entry, so that no request
// text can make the log ill-formed (which would get the whole log archived at its next opening).
#include <cstdint>
#include <map>

#include "foundation/ktlog.h"
#include "foundation/msgtable.h"
#include "foundation/strutil.h"
#include "foundation/xmlwriter.h"

namespace {

// Attribute values and element texts of an entry: characters XML does not allow as '?'.
constexpr OsUtil::XmlForm kLogAttribute{true, true, false, true};
constexpr OsUtil::XmlForm kLogContent{true, false, false, true};

// Data text for its CDATA section: '<' and '>' as references, CR LF as LF, LF as "<br/>".
uString escapeData(const uString& data) {
    std::string out;
    const std::string& in = data.str();
    out.reserve(in.size() + in.size() / 8);
    for (char c : in) {
        switch (c) {
            case '<':
                out += "&#x3C;";
                break;
            case '>':
                out += "&#x3E;";
                break;
            case '\n':
                while (!out.empty() && out.back() == '\r') out.pop_back();
                out += "<br/>";
                break;
            default:
                out += c;
        }
    }
    return uString(out);
}

// A message text as element content. Texts marked as markup go in unchanged.
uString escapeContent(const uString& text) {
    return uString(OsUtil::xmlEscaped(text.wstr(), kLogContent));
}

}  // namespace

uString logEscapeText(const uString& text) {
    return uString(OsUtil::xmlEscaped(text.wstr(), kLogAttribute));
}

uString logEscapeCdata(const uString& text) {
    std::wstring out;
    const std::wstring& in = text.wstr();
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        wchar_t c = in[i];
        out += OsUtil::isXmlChar(static_cast<std::uint32_t>(c)) ? c : L'?';
        // "]]>" would end the section: close it after "]]" and open a new one for ">".
        if (c == L'>' && i >= 2 && in[i - 1] == L']' && in[i - 2] == L']') {
            out.pop_back();
            out += L"]]><![CDATA[>";
        }
    }
    return uString(out);
}

uString logDataText(const uString& data) { return logEscapeCdata(escapeData(data)); }

void ktLog::Event::WriteElements(Xml::Writer&) const {}

void KTALog::Event::WriteElements(Xml::Writer& writer) const {
    if (!taskData.isEmpty()) Xml::CDATA_Node node(writer, "taskData", logEscapeCdata(taskData));
    if (resultCode != -1) {
        Xml::Node code(writer, "code", true);
        code["result"] = resultCode;
    }
}

uString ktLog::Write(const Event& event) { return writeEntry(event, true); }

uString ktLog::WriteUnescaped(const Event& event) { return writeEntry(event, false); }

uString ktLog::writeEntry(const Event& event, bool escape) {
    Xml::Writer writer;
    const uString taskId = event.taskId.isEmpty() ? event.GetTypeName() : event.taskId;
    { Xml::Node node(writer, "userId", logEscapeText(event.userId), true); }
    { Xml::Node node(writer, "taskid", logEscapeText(taskId), false); }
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
                             escape ? logDataText(event.data) : logEscapeCdata(event.data));
    }

    event.WriteElements(writer);

    if (event.entryId.isEmpty()) {
        std::vector<uString> args;
        args.reserve(event.args.size());
        for (const uString& a : event.args) args.push_back(logEscapeText(a));
        Xml::Node xlates(writer, "xlates", false);
        if (!texts.empty()) {
            for (const auto& lt : texts) {
                uString text = lt.second.markup ? lt.second.text : escapeContent(lt.second.text);
                text.substituteArgs(args);
                Xml::Node xlate(writer, "xlate", text, false);
                xlate["lang"] = logEscapeText(lt.first);
            }
        } else {
            uString text = escapeContent(event.text);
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
