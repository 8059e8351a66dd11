// The settings section that opens every report: the host, the run, and the options in effect.
#include <stdio.h>

#include "kfmu_int.h"

namespace {

// The run's start as "DD-MON-YY HH24:MI:SS".
void run_text(const u32 date[6], char *buf, size_t cap) {
  static const char *const months[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  const char *mon = date[1] >= 1 && date[1] <= 12 ? months[date[1] - 1] : "???";
  snprintf(buf, cap, "%02u-%s-%02u %02u:%02u:%02u", date[2], mon, date[0] % 100, date[3], date[4],
           date[5]);
}

// The format must take two strings, the option and then its value. An empty list prints nothing.
void values(kfmuctx *ctx, const char *option, kfmulink &list, const char *fmt) {
  for (kfmuparam *p : kfmuEach<kfmuparam>(list)) kfmuReport(ctx, fmt, option, p->text);
}

// Pairs an option's name with a copy of its setting; zero keeps it out of the report.
struct Flag {
  const char *name;
  u8 set;
};

void flags(kfmuctx *ctx, std::initializer_list<Flag> list) {
  for (const Flag &f : list)
    if (f.set) kfmuReport(ctx, "%12s\n", f.name);
}

}  // namespace

void kfmuSettings(kfmuctx *ctx) {
  kfmuHeading(ctx, "VDMP Settings");
  char line[KFMU_PRINT];
  // No newline is added, so each line has to bring its own.
  for (u32 i = 0; slgsds(i, line, sizeof line) != 0; i++) kfmuReport(ctx, "%s", line);
  char run[32];
  run_text(ctx->date, run, sizeof run);
  kfmuReport(ctx, "vdmp run:\t%s\n", run);
  // kfmuReadReport looks for this label with this spelling, and the blank in its format matches
  // the tab. Changing the word here alone would make old dumps unreadable.
  kfmuReport(ctx, "Endianess:\t%u\n", ctx->little);

  kfmuSubHeading(ctx, "Operations");
  values(ctx, "-dump", ctx->dumps, "%12s %s\n");
  // Outputs are paired with extracts by position, the first with the first. The list is circular,
  // so reaching its head means that no outputs are left and later extracts print alone.
  kfmulink *out = ctx->outputs.next;
  for (kfmuparam *p : kfmuEach<kfmuparam>(ctx->extracts)) {
    kfmuReport(ctx, "%12s %s\n", "-extract", p->text);
    if (out != &ctx->outputs) {
      // The cast needs the link to be the first member of kfmuparam.
      kfmuReport(ctx, "%12s %s\n", "-output", reinterpret_cast<kfmuparam *>(out)->text);
      out = out->next;
    }
  }
  values(ctx, "-print", ctx->prints, "%12s %s\n");

  kfmuSubHeading(ctx, "Disk Selection");
  // Without any disk string an empty one is shown, so the option always appears.
  if (ctx->n_diskstrings == 0) kfmuReport(ctx, "%12s ''\n", "-diskstring");
  values(ctx, "-diskstring", ctx->diskstrings, "%12s '%s'\n");
  values(ctx, "-exclude", ctx->excludes, "%12s '%s'\n");
  flags(ctx, {{"-former", ctx->former}});
  if (ctx->baddisks_given) kfmuReport(ctx, "%12s %s\n", "-baddisks", ctx->baddisks);

  kfmuSubHeading(ctx, "Reading Control");
  flags(ctx, {{"-fullscan", ctx->fullscan}, {"-external", ctx->external}});
  if (ctx->ausize != 0) {
    // Sizes below 1 MB print in K and others in M: 65536 gives 64K and 4194304 gives 4M.
    if (ctx->ausize < 1048576)
      kfmuReport(ctx, "%12s %uK\n", "-ausize", ctx->ausize / 1024);
    else
      kfmuReport(ctx, "%12s %uM\n", "-ausize", ctx->ausize / 1048576);
  }
  if (ctx->blksize != 0) kfmuReport(ctx, "%12s %uK\n", "-blksize", ctx->blksize / 1024);
  flags(ctx, {{"-compare", ctx->compare},
              {"-registry", ctx->registry},
              {"-noxmap", ctx->noxmap},
              {"-novirtual", ctx->novirtual},
              {"-noheart", ctx->noheart},
              {"-noscan", ctx->noscan},
              {"-noread", ctx->noread}});

  kfmuSubHeading(ctx, "Output Control");
  if (ctx->parent[0] != '\0') kfmuReport(ctx, "%12s '%s'\n", "-parent", ctx->parent);
  flags(ctx, {{"-noimage", ctx->noimage},
              {"-noacd", ctx->noacd},
              {"-nomap", ctx->nomap},
              {"-filedump", ctx->filedump},
              {"-noextract", ctx->noextract},
              {"-nodir", ctx->nodir},
              {"-noreport", ctx->noreport},
              {"-noprint", ctx->noprint},
              {"-hex", ctx->hex}});
}
