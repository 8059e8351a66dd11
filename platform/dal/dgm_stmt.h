/* The texts of the statements the volume-manager instance answers, exactly
 * as the disk-group library sends them: the library and the instance
 * stand-in both use these, so that neither can drift from the other. */
#ifndef KRG_PLATFORM_DAL_DGM_STMT_H
#define KRG_PLATFORM_DAL_DGM_STMT_H

/* These macros hold the statement texts for working with files in a disk group: anonymous blocks
   that call dbms_diskgroup, queries on the v$dgm views and one session setting. Each block
   re-raises whatever exception the call meets, so the error ends the execution and is not
   swallowed. Open and create name the file by :NAME, while read, write, resize, commit, abort and
   close go by :handle. Values are attached by bind name, so a renamed placeholder needs the same
   change where it is bound. */
#define DGM_STMT_OPEN \
  "begin\ndbms_diskgroup.open(:NAME,:fmode,:type,:lblksize,:handle,:pblksz,:fsz);\nexception when others then \n raise; \n end;"
#define DGM_STMT_CREATE \
  "begin\ndbms_diskgroup.createfile(:NAME,:type,:lblksize,:fsz,:handle,:pblksz,:genfname); \nexception when others then \n raise; \n end;"
#define DGM_STMT_COMMIT \
  "begin\ndbms_diskgroup.commitfile(:handle);\nexception when others then \n raise; \n end;"
#define DGM_STMT_ABORT \
  "begin\ndbms_diskgroup.abortfile(:handle);\nexception when others then \n raise; \n end;"
#define DGM_STMT_CLOSE \
  "begin\ndbms_diskgroup.close(:handle);\nexception when others then \n raise; \n end;"
#define DGM_STMT_READ \
  "begin\ndbms_diskgroup.read(:handle,:offset,:length,:buffer);\nexception when others then \n raise; \n end;"
#define DGM_STMT_WRITE \
  "begin\ndbms_diskgroup.write(:handle,:offset,:length,:buffer);\nexception when others then \n raise; \n end;"
#define DGM_STMT_RESIZE \
  "begin\ndbms_diskgroup.resizefile(:handle,:fsz);\nexception when others then \n raise; \n end;"
#define DGM_STMT_DROP \
  "begin\ndbms_diskgroup.dropfile(:NAME,:type); \nexception when others then \n raise; \n end;"
#define DGM_STMT_RENAME \
  "begin\ndbms_diskgroup.renamefile(:NAME,:tname,:type,:genfname); \nexception when others then \n raise; \n end;"
#define DGM_STMT_MAP_EXTENT \
  "begin\ndbms_diskgroup.mapextent(:NAME,:xsn,:mapcount,:extsize,:disk1,:au1,:disk2,:au2,:disk3,:au3);\nexception when others then \n raise; \n end;"
#define DGM_STMT_FILE_ATTR \
  "begin\ndbms_diskgroup.getfileattr(:NAME,:type,:fsz,:lblksize);\nexception when others then \n raise; \n end;"
/* Same placeholders as DGM_STMT_FILE_ATTR, so both can share one set of binds; only the literal
   fifth argument differs. */
#define DGM_STMT_FILE_ATTR_NUMBERED \
  "begin\ndbms_diskgroup.getfileattr(:NAME,:type,:fsz,:lblksize, 1);\nexception when others then \n raise; \n end;"
#define DGM_STMT_GROUP_STATE \
  "select g.state into :STATE from v$dgm_diskgroup_stat g where g.name = :NAME"
#define DGM_STMT_DISK_INFO \
  "select name, total_mb  from v$dgm_disk where path = :NAME"
/* Columns are defined by position: path is 4, and reordering the list would shift values into the
   wrong buffers. Rows come in disk number order. */
#define DGM_STMT_GROUP_DISKS \
  " select d.group_number, g.allocation_unit_size, d.disk_number, d.path   from v$dgm_disk d, v$dgm_diskgroup g where d.group_number = g.group_number  and g.name= :NAME order by d.disk_number "
#define DGM_STMT_SESSION_EVENT \
  "alter session set events '15267 trace name context forever, level 1'"

#endif /* KRG_PLATFORM_DAL_DGM_STMT_H */
