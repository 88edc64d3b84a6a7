# Runs oru-json on small documents and checks its line and exit status.
# cmake -DTOOL=path/to/oru-json -P json_tool_test.cmake

set(work "${CMAKE_CURRENT_BINARY_DIR}/oru_json_tool_test")
file(MAKE_DIRECTORY "${work}")
set(failures 0)

function(check name input expected_code expected_out)
  file(WRITE "${work}/${name}.json" "${input}")
  execute_process(COMMAND ${TOOL} ${ARGN}
                  INPUT_FILE "${work}/${name}.json"
                  OUTPUT_VARIABLE out
                  RESULT_VARIABLE code)
  string(STRIP "${out}" out)
  if(NOT code EQUAL expected_code OR NOT out STREQUAL expected_out)
    message(SEND_ERROR "${name}: got [${code}] ${out}\n  expected [${expected_code}] ${expected_out}")
  endif()
endfunction()

check(read_state_text [[{"channelId":"12","unreadCount":3}]] 0
  [[{"channelId":"12","lastReadMessageId":null,"lastMessageId":null,"unreadCount":3,"mentionCount":0}]]
  read ReadState)
check(read_state_missing [[{}]] 1 [[error: missing field `channelId` at line 1 column 2]] read ReadState)
check(read_state_content [=[[]]=] 1 [[error: invalid length 0, expected struct ReadState with 5 elements]]
  read ReadState --from content)
check(read_state_long_value [=[["1",null,null,0,0,9]]=] 1 [[error: invalid length 6, expected fewer elements in array]]
  read ReadState --from value)
check(guild_lenient_tag [[{"id":"1","name":"g","ownerId":"2","plan":"pro","tag":5}]] 0
  [[{"id":"1","name":"g","ownerId":"2","plan":"pro","icon":null,"banner":null,"access":"inviteOnly"}]]
  read Guild --from content)
check(enum_catch_all [["Text"]] 0 [["unknown"]] read ChannelKind)
check(stats_report [=[[{"timestamp":7,"type":"stream","id":"s1","streamIdentifier":"m","x":1}]]=] 0
  [=[[{"type":"stream","id":"s1","timestamp":7,"streamIdentifier":"m"}]]=] read RtcStatsReport)
check(stats_record_content [[{"iceRole":"Controlled"}]] 1
  [[error: unknown variant `Controlled`, expected one of `unknown`, `controlling`, `controlled`]]
  read TransportStats --from content)
check(trailing [[{"channelId":"1"} x]] 1 [[error: trailing characters at line 1 column 19]] read ReadState)

execute_process(COMMAND ${TOOL} types OUTPUT_VARIABLE types RESULT_VARIABLE code)
if(NOT code EQUAL 0 OR NOT types MATCHES "\nReadState\n" OR NOT types MATCHES "\nGuild\n")
  message(SEND_ERROR "types: got [${code}] ${types}")
endif()
execute_process(COMMAND ${TOOL} read NoSuchType INPUT_FILE "${work}/trailing.json" RESULT_VARIABLE code
                OUTPUT_QUIET ERROR_QUIET)
if(NOT code EQUAL 2)
  message(SEND_ERROR "unknown type: exit ${code}")
endif()
