# Run by cmake --install: writes the units, the settings file and the
# logrotate file with the paths of the prefix installed to, and installs
# them. A /usr installation keeps its settings in /etc and its spool and log
# in /var, as the file-system hierarchy has it; any other prefix keeps
# everything below itself.
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(prefix STREQUAL "/usr")
  set(sysconf_dir /etc)
  set(state_dir /var)
else()
  set(sysconf_dir "${prefix}/etc")
  set(state_dir "${prefix}/var")
endif()
set(unit_dir "${PALVO_SYSTEMD_UNIT_DIR}")
if(unit_dir STREQUAL "")
  set(unit_dir "${prefix}/lib/systemd/system")
endif()

set(PALVO_BIN_DIR "${prefix}/${PALVO_BINDIR}")
set(PALVO_SCRIPT "${prefix}/${PALVO_DATADIR}/palvo/answer.sh")
set(PALVO_SPOOL_DIR "${state_dir}/spool/palvo")
set(PALVO_LOG_DIR "${state_dir}/log/palvo")
set(PALVO_CONF_FILE "${sysconf_dir}/palvo/palvo-answer.conf")

# One sandbox, the same in every service.
file(READ "${PALVO_SERVICE_SOURCE}/sandbox.conf.in" sandbox)
string(CONFIGURE "${sandbox}" PALVO_SANDBOX @ONLY)
string(STRIP "${PALVO_SANDBOX}" PALVO_SANDBOX)

set(units palvo-answer.socket palvo-answer.service palvo-answer@.service)
foreach(file ${units} palvo-answer.conf palvo.logrotate)
  configure_file("${PALVO_SERVICE_SOURCE}/${file}.in" "${PALVO_SERVICE_STAGE}/${file}" @ONLY)
endforeach()
list(TRANSFORM units PREPEND "${PALVO_SERVICE_STAGE}/")
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES ${units})
file(INSTALL DESTINATION "${sysconf_dir}/palvo" TYPE FILE FILES "${PALVO_SERVICE_STAGE}/palvo-answer.conf")
file(INSTALL DESTINATION "${sysconf_dir}/logrotate.d" TYPE FILE
     FILES "${PALVO_SERVICE_STAGE}/palvo.logrotate" RENAME palvo)
