# Writes OUT, a C++ source holding every upgrade file of DIR in name order, so the
# executable carries its schema steps.
file(GLOB files RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT files)
set(body "#include \"parlo/store/sqlstore/upgrade.h\"\n\nnamespace parlo::store::sqlstore {\n\nconst std::vector<UpgradeFile>& upgradeFiles() {\n  static const std::vector<UpgradeFile> files = {\n")
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} content)
  string(APPEND body "      {\"${f}\", R\"parlo_sql(${content})parlo_sql\"},\n")
endforeach()
string(APPEND body "  };\n  return files;\n}\n\n}  // namespace parlo::store::sqlstore\n")
file(WRITE ${OUT}.tmp "${body}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
