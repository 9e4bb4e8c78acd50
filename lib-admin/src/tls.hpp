// The client side TLS configuration of the administration connection, built from PEM texts.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "pelvaro/admin/admin.hpp"
#include "pelvaro/conf/admin_error.hpp"
#include "pelvaro/result.hpp"

namespace pelvaro::admin::detail {

// TLS 1.2 and 1.3, the server verified against the CA file's certificates only, the client's
// certificates and key presented. Crypto errors with the fixed prefixes.
Result<std::unique_ptr<boost::asio::ssl::context>, conf::AdminError> build_tls_context(const TlsMaterial& m);

}  // namespace pelvaro::admin::detail
