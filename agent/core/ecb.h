// CEcb: the per-request object every handler works through. It holds a copy of the emulated
// control block, the request's query and form pairs, its HTTP headers and the management host's
// base URL, and sends the reply (status and headers once, then the body, or a file for the
// front end to send). It is also an output stream to the client. One worker thread uses it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "agent/core/extensionblock.h"
#include "agent/core/urlencodeddata.h"

class RequestBody;

// The request's HTTP headers by variable name (for example HTTP_ACCEPT_LANGUAGE), exact case;
// the first value of a repeated name stays.
class CRequestHeaders {
public:
    virtual ~CRequestHeaders() = default;
    // The value stored under name, "" when none.
    std::string Get(const std::string& name) const;
    void Add(const std::string& name, const std::string& value) { headers_.emplace(name, value); }
    // Every header in name order.
    const std::map<std::string, std::string>& All() const { return headers_; }

private:
    std::map<std::string, std::string> headers_;
};

// Stream buffer that writes through the control block's WriteClient. Everything written so far
// is the body (each flush sends the whole text again, followed by one NUL), so a long message
// arrives whole. Meant for short messages.
template <class CharT, class Traits = std::char_traits<CharT>, std::size_t BufferSize = 512>
class _CEcbWriteClientStreamBuf : public std::basic_streambuf<CharT, Traits> {
public:
    using int_type = typename Traits::int_type;

    explicit _CEcbWriteClientStreamBuf(_EXTENSION_CONTROL_BLOCK* ecb)
        : ecb_(ecb), buffer_(new CharT[BufferSize]) {
        resetPutArea();
    }

    bool pending() const { return this->pptr() != this->pbase(); }

protected:
    int sync() override {
        overflow(Traits::eof());
        return 0;
    }

    std::streamsize xsputn(const CharT* s, std::streamsize count) override {
        std::streamsize done = 0;
        while (done < count) {
            std::streamsize room = this->epptr() - this->pptr();
            std::streamsize piece = std::min(room, count - done);
            Traits::copy(this->pptr(), s + done, static_cast<std::size_t>(piece));
            this->pbump(static_cast<int>(piece));
            done += piece;
            sync();
        }
        return done;
    }

    int_type overflow(int_type c) override {
        if (!Traits::eq_int_type(c, Traits::eof())) {
            *this->pptr() = Traits::to_char_type(c);
            this->pbump(1);
        }
        written_.append(this->pbase(), this->pptr());
        resetPutArea();
        std::basic_string<CharT, Traits> out = written_;
        out.push_back(CharT());
        std::uint32_t bytes = static_cast<std::uint32_t>(out.size() * sizeof(CharT));
        if (ecb_ && ecb_->WriteClient) ecb_->WriteClient(ecb_->ConnID, out.data(), &bytes, 0);
        return Traits::eq_int_type(c, Traits::eof()) ? Traits::not_eof(c) : c;
    }

private:
    // The put area leaves room for one character from overflow and the NUL.
    void resetPutArea() { this->setp(buffer_.get(), buffer_.get() + BufferSize - 2); }

    _EXTENSION_CONTROL_BLOCK* ecb_;
    std::unique_ptr<CharT[]> buffer_;
    std::basic_string<CharT, Traits> written_;
};

class CEcb : public _EXTENSION_CONTROL_BLOCK, public std::ostream {
public:
    // Copies the block and reads the request's parameters, headers and protocol from it.
    explicit CEcb(_EXTENSION_CONTROL_BLOCK* ecb);
    virtual ~CEcb();
    CEcb(const CEcb&) = delete;
    CEcb& operator=(const CEcb&) = delete;

    std::ostream& GetStream() { return *this; }

    bool GetServerVariable(const char* name, void* buffer, std::uint32_t* size);
    // Code 3 reaches the front end once per object; a later one answers false.
    bool ServerSupportFunction(std::uint32_t code, void* buffer, std::uint32_t* size,
                               void* dataType);
    bool CanRead(const char* privilege);
    bool CanWrite(const char* privilege);
    // "en-us"/"en" by default, else HTTP_ACCEPT_LANGUAGE whole (full) or its first two chars.
    std::string GetLanguage(bool full);

    // Sends the status (200 when none was set) and the extra header lines, once.
    bool SendHeader(const char* extraHeaders);
    // Sends the header first when not yet sent, then the body.
    bool WriteClient(const void* buffer, std::uint32_t* size, std::uint32_t reserved);
    // The whole reply of a handler; bodyLength 0 takes body as NUL-terminated text.
    bool SendResponse(const char* contentType, const char* body, std::uint32_t bodyLength,
                      bool withExpiry);
    // Hands a file to the front end to send; false for a path without an extension.
    bool SendFile(const char* path, bool cacheable);

    // The expiry line of a static file handed over at `now`: one month later.
    static std::string ExpiryLine(std::time_t now);

    // The available body bytes with their readings, each made once for the request
    // (requestbody.h).
    RequestBody& Body();

    // Reply status set by handlers (0 means 200) lives in dwHttpStatusCode.
    std::string legacyUri;
    CURLEncodedData formData;
    CURLEncodedData queryData;
    CRequestHeaders requestHeaders;
    bool isHttps = false;
    std::string baseUrl;

private:
    void takeLegacyUri(CURLEncodedData& pairs);
    void readHeaders();

    _EXTENSION_CONTROL_BLOCK* original_;
    _CEcbWriteClientStreamBuf<char> streamBuf_;
    bool headersSent_ = false;
    std::unique_ptr<RequestBody> body_;  // made on first use
};

// Content types shared with the handlers.
extern const std::string kContentTypeHtml;
extern const std::string kContentTypeXml;
