// Idle Xalan transformers kept for the next transform, so that a transform does not build and
// tear down a transformer (with its execution context) each time. A transformer goes back only
// after a transform that succeeded, with its parameters cleared; one that failed is destroyed.
// Thread-safe. The idle transformers go before Xalan terminates.
#pragma once

#include <memory>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>

namespace Xml {

// A transformer lent to one transform on one thread.
class LentTransformer {
public:
    LentTransformer();  // an idle transformer, or a new one when none is idle
    ~LentTransformer();
    LentTransformer(const LentTransformer&) = delete;
    LentTransformer& operator=(const LentTransformer&) = delete;

    xalanc::XalanTransformer& operator*() { return *transformer_; }
    xalanc::XalanTransformer* operator->() { return transformer_.get(); }
    // The transform succeeded: the transformer may serve another one.
    void reusable() { reusable_ = true; }

private:
    std::unique_ptr<xalanc::XalanTransformer> transformer_;
    bool reusable_ = false;
};

// Drops the idle transformers beyond `keep`; the caller keeps Xalan started meanwhile.
void trimIdleTransformers(std::size_t keep);

// Drops every idle transformer; called by the last Xalan stop, before Xalan terminates.
void dropIdleTransformers();

}  // namespace Xml
