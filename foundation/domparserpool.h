// Idle DOM and SAX parsers kept for the next parse of the same kind, so that a parse does not
// build and tear down a parser (its scanner, pools and buffers) each time. A kind is the
// function that makes a new parser of it. A parser goes back only after a parse its user marked
// as ended normally, with its documents released, no error handler and no handler installed,
// and never once its memory budget was spent (Xml::budgetSpent); any other is destroyed.
// Thread-safe. The idle parsers go before Xerces terminates.
#pragma once

#include <memory>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>

namespace Xml {

// A parser lent to one parse on one thread.
class LentDomParser {
public:
    using Setup = std::unique_ptr<xercesc::XercesDOMParser> (*)();
    // An idle parser of this kind, or a new one made by setup when none is idle.
    explicit LentDomParser(Setup setup);
    ~LentDomParser();
    LentDomParser(const LentDomParser&) = delete;
    LentDomParser& operator=(const LentDomParser&) = delete;

    xercesc::XercesDOMParser& operator*() { return *parser_; }
    xercesc::XercesDOMParser* operator->() { return parser_.get(); }
    // The parse ended normally and its document is no longer used: the parser may serve another.
    void reusable() { reusable_ = true; }

private:
    Setup setup_;
    std::unique_ptr<xercesc::XercesDOMParser> parser_;
    bool reusable_ = false;
};

// A SAX parser lent to one parse on one thread.
class LentSaxParser {
public:
    using Setup = std::unique_ptr<xercesc::SAXParser> (*)();
    // An idle parser of this kind, or a new one made by setup when none is idle.
    explicit LentSaxParser(Setup setup);
    ~LentSaxParser();
    LentSaxParser(const LentSaxParser&) = delete;
    LentSaxParser& operator=(const LentSaxParser&) = delete;

    xercesc::SAXParser& operator*() { return *parser_; }
    xercesc::SAXParser* operator->() { return parser_.get(); }
    // The parse ended normally and the user's handlers are removed: the parser may serve another.
    void reusable() { reusable_ = true; }

private:
    Setup setup_;
    std::unique_ptr<xercesc::SAXParser> parser_;
    bool reusable_ = false;
};

// Drops the idle parsers of each kind beyond `keep`; the caller keeps Xerces started meanwhile.
void trimIdleParsers(std::size_t keep);

// Drops every idle parser; called by the last Xerces stop, before Xerces terminates.
void dropIdleDomParsers();

}  // namespace Xml
