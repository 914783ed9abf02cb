// GetInventory: the host's software inventory, extended by the repository when one answers.
#include <memory>
#include <xercesc/dom/DOM.hpp>

#include "agent/core/dispatchconst.h"
#include "agent/core/obelclient.h"
#include "agent/handlers/xmlmethods.h"
#include "agent/inventory/extendedinventory.h"
#include "agent/inventory/invhandler.h"
#include "agent/inventory/localinventory.h"
#include "foundation/smcfg.h"

namespace {

const char kSoftwareRepository[] = "softwareRepository";

}  // namespace

POSTGetInventoryHandler::POSTGetInventoryHandler(CEcb* ecb) : RequestHandler(ecb, READ_ONLY) {}

POSTGetInventoryHandler::~POSTGetInventoryHandler() = default;

int POSTGetInventoryHandler::Handle() {
    inv_handler::ExtensionRequest request;  // waits from the arrival
    xercesc::DOMElement* output = prepareXmlMethodReply(*this);
    if (!output) throw HttpException(Dispatch::kStatusInternalError, XmlMethods::kMsgInternalError);
    SmCfg settings(nullptr);
    // The local build is shared with the requests that need one at the same time.
    const std::shared_ptr<const inv_handler::LocalBuild> build =
        inv_handler::sharedLocalBuild(*this);
    xercesc::DOMDocument* local = build ? inv_handler::localDocument(*build, *this) : nullptr;
    if (build) request.model = &build->model;
    xercesc::DOMDocument* extended = local ? inv_handler::getExtendedInventoryDOM(
                                                 local, *this, settings, nullptr, nullptr, request)
                                           : nullptr;
    ObelClient::Logout(settings.getValue(kSoftwareRepository).str());

    xercesc::DOMElement* root = nullptr;
    if (extended && extended->getDocumentElement()) {
        // The documents belong to this request: removing the catalog changes no cached copy.
        root = extended->getDocumentElement();
        xercesc::DOMNodeList* catalogs = root->getElementsByTagName(XmlMethods::kElemAllSoftware);
        if (catalogs && catalogs->getLength() > 0) {
            xercesc::DOMNode* first = catalogs->item(0);
            first->getParentNode()->removeChild(first)->release();
        }
    } else if (local) {
        root = local->getDocumentElement();
    }
    if (root) {
        output->appendChild(output->getOwnerDocument()->importNode(root, true));
        output->setAttribute(XmlMethods::kAttrResult, XmlMethods::kResultSuccess);
    } else {
        output->setAttribute(XmlMethods::kAttrResult, XmlMethods::kResultFailure);
    }
    SendXml(output->getOwnerDocument());
    return 1;
}
