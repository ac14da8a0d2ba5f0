#pragma once

// The wiring of the service catalogue, kept in a translation unit of its own (see
// container.hpp).

#include "app/container.hpp"
#include "util/error.hpp"

namespace app {

// Registers the catalogue's constructors in their fixed order, from the server
// service to the firewall service; the registrations' results are ignored.
void RegisterCatalogueServices(Container& container);

// The cross-reference step: builds the server, API and configuration services and
// hands the server service to the other two. The error is the container's.
util::Status CrossReferenceServices(Container& container);

}  // namespace app
