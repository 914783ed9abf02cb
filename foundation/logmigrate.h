// Migration of an older installation's event log: the old log is converted by a stylesheet into
// an import document whose entries are appended to the current log with their own ids, times
// and texts. Runs once at service start-up, on the main thread, before requests are served.
#pragma once

#include "foundation/ktlog.h"
#include "foundation/ustring.h"

namespace Xml {
class Writer;
}

namespace MigrateConst {
constexpr const char kIniSection[] = "KTA";
constexpr const char kIniKey[] = "MigrateLogPath";
// Records the old log that was imported, so that it is imported only once.
constexpr const char kIniDoneKey[] = "MigratedLogPath";
constexpr int kIniValueSize = 512;
// Below the install directory.
constexpr const char kStylesheet[] = "sm/xsl/ktaconv.xsl";
constexpr int kFailedMessageId = 302;
}  // namespace MigrateConst

// One imported entry (or an import error report).
class ConversionEvent : public ktLog::Event {
public:
    ConversionEvent() = default;
    ~ConversionEvent() override = default;
    // Appends customXml unchanged.
    void WriteElements(Xml::Writer& writer) const override;
    uString GetTypeName() const override { return "kt_log_conversion"; }

    uString customXml;  // ready XML of the entry's custom elements
};

// Appends every entry of the import document at `path` to `log`. False when a defect or an
// exception ended the import; one error entry has then been written. Never throws.
bool convertOldLog(const uString& path, ktLog* log);

// The start-up step: converts and imports the old log named by "MigrateLogPath" in the INI
// file, unless that file was imported before. Writes message 302 when it fails. True when
// there was nothing to do or the import succeeded.
bool migrateOldLog();
