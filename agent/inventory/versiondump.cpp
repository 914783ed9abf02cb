/*
 * Builds the version tables dump as one XML text, software entries first and firmware entries
 * after. Each entry carries its index, status and type as attributes and its strings as escaped
 * elements. The whole text is built before the file is touched, then written in one piece to the
 * cache directory under the inventory lock.
 */
#include "agent/inventory/versiondump.h"

#include <cstdio>

#include "agent/inventory/invconst.h"
#include "agent/inventory/inventorylock.h"
#include "agent/inventory/invhandler.h"
#include "foundation/strutil.h"

namespace {

std::string number(long value) { return std::to_string(value); }

std::string element(const char* indent, const char* name, const uString& text) {
    return std::string(indent) + "<" + name + ">" + OsUtil::xmlEscaped(text.str()) + "</" + name +
           ">\n";
}

std::string dateLine(const std::tm& date) {
    // A year of 0 marks a record without a date and gives an empty element.
    if (date.tm_year == 0) return "   <dtxHoSwVerDate/>\n";
    char text[64];
    // The fields are printed as they stand in the tm, zero-padded; tm_year 2023, tm_mon 4, tm_mday
    // 7 and 9:05:00 give "2023.04.07 09:05:00".
    std::snprintf(text, sizeof text, "%04d.%02d.%02d %02d:%02d:%02d", date.tm_year, date.tm_mon,
                  date.tm_mday, date.tm_hour, date.tm_min, date.tm_sec);
    return std::string("   <dtxHoSwVerDate>") + text + "</dtxHoSwVerDate>\n";
}

}  // namespace

namespace inv_handler {

std::string versionTablesText(const ComponentSet& records) {
    std::string text = "<?xml version=\"1.0\"?>\n<dumpvertbl>\n <sw_vertbl>\n";
    for (const ComponentRecord& r : records) {
        if (r.kind != ComponentRecord::kSoftware) continue;
        // Each number is cast to a signed 32-bit integer before it is printed as a decimal
        // attribute value.
        text += "  <sw_ver_entry dtxHoSwVerIndex='" +
                number(static_cast<std::int32_t>(r.rowIndex)) + "' dtxHoSwVerStatus='" +
                number(static_cast<std::int32_t>(r.status)) + "' dtxHoSwVerType='" +
                number(static_cast<std::int32_t>(r.type)) + "'>\n";
        text += element("   ", "dtxHoSwVerName", r.name);
        text += element("   ", "dtxHoSwVerDescription", r.description);
        text += dateLine(r.date);
        text += element("   ", "dtxHoSwVerLocation", r.detail);
        text += element("   ", "dtxHoSwVerVersion", r.version);
        text += "  </sw_ver_entry>\n";
    }
    text += " </sw_vertbl>\n <fw_vertbl>\n";
    for (const ComponentRecord& r : records) {
        if (r.kind != ComponentRecord::kFirmware) continue;
        // Firmware entries reuse the same record fields under other names: status as the category,
        // type as the device type, description as the model, name as the sub-type and detail as
        // the description.
        text += "  <fw_ver_entry dtxHoFwVerIndex='" +
                number(static_cast<std::int32_t>(r.rowIndex)) + "' dtxHoFwVerCategory='" +
                number(static_cast<std::int32_t>(r.status)) + "' dtxHoFwVerDeviceType='" +
                number(static_cast<std::int32_t>(r.type)) + "'>\n";
        text += element("   ", "dtxHoFwVerModel", r.description);
        text += element("   ", "dtxHoFwVerVersion", r.version);
        text += element("   ", "dtxHoFwVerLocation", r.location);
        text += element("   ", "dtxHoFwVerSubType", r.name);
        text += element("   ", "dtxHoFwVerDescription", r.detail);
        text += "  </fw_ver_entry>\n";
    }
    text += " </fw_vertbl>\n</dumpvertbl>\n";
    return text;
}

void writeVersionTables(const ComponentSet& records) {
    const std::string text = versionTablesText(records);
    const std::string path = std::string(getCacheDir()) + InvConst::kVersionDumpName;
    // Only the open and write run under the lock, because the text was already built above.
    InventoryLock lock;
    // Opening with "w+" empties an existing dump, so each build replaces the previous file; a
    // failed open returns quietly.
    FILE* f = std::fopen(path.c_str(), "w+");
    if (!f) return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

}  // namespace inv_handler
