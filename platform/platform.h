/* Stand-ins for the platform services the back end calls: memory manager,
 * thread services, core library, language support, cluster library, the
 * generic library's global context, heaps and diagnostics, the disk-access
 * library, the call interface, group services, the bequeath layer and the Windows
 * file, device and registry services.  They behave for real (files persist,
 * a failed write fails), keep their files under one node root, and take
 * injected faults; hooks.h sets those up for tests and hosts. */
#ifndef KRG_PLATFORM_H
#define KRG_PLATFORM_H

#include "beq/skfnbeq.h"
#include "cluster/cluster.h"
#include "core/core.h"
#include "core/tool.h"
#include "dal/dal.h"
#include "dal/dgm_stmt.h"
#include "dgm/dgm_format.h"
#include "dgm/kfkl.h"
#include "generic/dbg.h"
#include "generic/kge.h"
#include "generic/kgh.h"
#include "generic/slos.h"
#include "gs/kgxgn.h"
#include "win/win.h"

#endif /* KRG_PLATFORM_H */
