#pragma once

#include "db/query.hpp"
#include "model/membership_filter.hpp"

namespace repository {

// Capability Filterable of MembershipFilter: the query with the filter's
// conditions, joins and preloads added. Every value is bound; column names are
// qualified with the listed table, and the user-role join is added once however
// many role conditions need it. An absent filter leaves the query unchanged.
db::Query ApplyFilter(db::Query query, const model::MembershipFilter* filter);

}  // namespace repository
