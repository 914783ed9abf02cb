// GETOptionsHandler: the settings wizard at "/ktagent/configui" (repository, login, reference
// bundle and version options, then the log preferences), rendered through "cfgui.xsl" or
// "ktlogpref.xsl". Each request validates the form, applies it to its own settings object and,
// for a posted form, by page, checks the repository login or saves; a GET only shows the page.
// The password typed for a successful check is kept for that user and that repository until a
// save or an invalid form of that user (under its own mutex); nothing else outlives a request. Made
// per request; one thread uses each object.
#pragma once

#include "agent/core/requesthandler.h"
#include "foundation/xslt.h"

class SmCfg;

class GETOptionsHandler : public RequestHandler {
public:
    explicit GETOptionsHandler(CEcb* ecb);
    // A delegate answering other's request.
    explicit GETOptionsHandler(const RequestHandler& other);
    ~GETOptionsHandler() override;

    int Handle() override;

    // Renders the log preferences page from the stored settings only (the caller has stored
    // the log options itself): "prefs_save_msg" when the text is not empty, "invalid_setting"
    // when the caller's form failed validation.
    void RenderLogPreferences(const uString& savedMessage, bool invalidForm);

private:
    void CheckRepository(SmCfg& settings, const CURLEncodedData& form, XSLTParameters& params);
    void Save(SmCfg& settings, const CURLEncodedData& form, XSLTParameters& params);
    void Render(SmCfg& settings, const char* stylesheet, XSLTParameters& params);
};
