// Memory that runs out for the XML parser: while the object lives, every allocation through
// Xerces' process-wide memory manager fails as the parser's own manager fails where memory ran
// out (OutOfMemoryException); what was allocated before goes back to the manager it came from.
// One at a time, made and ended on a thread of the test's while no other thread uses Xerces.
#pragma once

#include <xercesc/framework/MemoryManager.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace testsupport {

class RefusedXmlMemory {
public:
    RefusedXmlMemory() : refusing_(xercesc::XMLPlatformUtils::fgMemoryManager) {
        xercesc::XMLPlatformUtils::fgMemoryManager = &refusing_;
    }
    ~RefusedXmlMemory() { xercesc::XMLPlatformUtils::fgMemoryManager = refusing_.kept(); }
    RefusedXmlMemory(const RefusedXmlMemory&) = delete;
    RefusedXmlMemory& operator=(const RefusedXmlMemory&) = delete;

private:
    class Refusing : public xercesc::MemoryManager {
    public:
        explicit Refusing(xercesc::MemoryManager* kept) : kept_(kept) {}
        xercesc::MemoryManager* kept() const { return kept_; }
        // An exception's own text still has room, as the parser keeps room for it.
        xercesc::MemoryManager* getExceptionMemoryManager() override { return kept_; }
        void* allocate(XMLSize_t) override { throw xercesc::OutOfMemoryException(); }
        void deallocate(void* p) override { kept_->deallocate(p); }

    private:
        xercesc::MemoryManager* kept_;
    };
    Refusing refusing_;
};

}  // namespace testsupport
