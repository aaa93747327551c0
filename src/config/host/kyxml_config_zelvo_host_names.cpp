// Name tables of the host configuration: one zero-terminated name per id,
// laid end to end (id n is the n-th name). "xm": names used in host.xml;
// "uk": names shown by editors. Entries "x<id>" hold places of unused ids.
#include "config/host/kyxml_config_zelvo_host.hpp"

const char KyXmlConfigZelvoHost_tags_xm[] =
    "zelvohost"
    "\0"  // 1
    "x2"
    "\0"  // 2
    "x3"
    "\0"  // 3
    "x4"
    "\0"  // 4
    "x5"
    "\0"  // 5
    "configuration"
    "\0"  // 6
    "x7"
    "\0"  // 7
    "x8"
    "\0"  // 8
    "local_configuration"
    "\0"  // 9
    "host_computer"
    "\0"  // 10
    "communication"
    "\0"  // 11
    "modem_definitions"
    "\0"  // 12
    "modem"
    "\0"  // 13
    "addresslists"
    "\0"  // 14
    "addresslist"
    "\0"  // 15
    "profiles"
    "\0"  // 16
    "tcp"
    "\0"  // 17
    "udp"
    "\0"  // 18
    "general"
    "\0"  // 19
    "startup"
    "\0"  // 20
    "x21"
    "\0"  // 21
    "x22"
    "\0"  // 22
    "hostname"
    "\0"  // 23
    "naming"
    "\0"  // 24
    "public"
    "\0"  // 25
    "hostname_qns"
    "\0"  // 26
    "host_security"
    "\0"  // 27
    "x28"
    "\0"  // 28
    "address"
    "\0"  // 29
    "x30"
    "\0"  // 30
    "x31"
    "\0"  // 31
    "x32"
    "\0"  // 32
    "maintenance"
    "\0"  // 33
    "x34"
    "\0"  // 34
    "x35"
    "\0"  // 35
    "x36"
    "\0"  // 36
    "x37"
    "\0"  // 37
    "x38"
    "\0"  // 38
    "x39"
    "\0"  // 39
    "x40"
    "\0"  // 40
    "x41"
    "\0"  // 41
    "x42"
    "\0"  // 42
    "x43"
    "\0"  // 43
    "x44"
    "\0"  // 44
    "help_request"
    "\0"  // 45
    "request"
    "\0"  // 46
    "x47"
    "\0"  // 47
    "x48"
    "\0"  // 48
    "broadcastlist"
    "\0"  // 49
    "serial"
    "\0"  // 50
    "x51"
    "\0"  // 51
    "x52"
    "\0"  // 52
    "x53"
    "\0"  // 53
    "guest_users"
    "\0"  // 54
    "guest_security"
    "\0"  // 55
    "role"
    "\0"  // 56
    "security_server_authentication"
    "\0"  // 57
    "security_server"
    "\0"  // 58
    "x59"
    "\0"  // 59
    "system_authentication"
    "\0"  // 60
    "user"
    "\0"  // 61
    "x62"
    "\0"  // 62
    "x63"
    "\0"  // 63
    "x64"
    "\0"  // 64
    "x65"
    "\0"  // 65
    "x66"
    "\0"  // 66
    "x67"
    "\0"  // 67
    "x68"
    "\0"  // 68
    "x69"
    "\0"  // 69
    "x70"
    "\0"  // 70
    "roles"
    "\0"  // 71
    "zelvo_authentication"
    "\0"  // 72
    "encryption"
    "\0"  // 73
    "allowed_encryptions"
    "\0"  // 74
    "logging"
    "\0"  // 75
    "x76"
    "\0"  // 76
    "log_locally"
    "\0"  // 77
    "log_local_eventlist"
    "\0"  // 78
    "log_qss"
    "\0"  // 79
    "log_qss_eventlist"
    "\0"  // 80
    "log_win"
    "\0"  // 81
    "log_win_eventlist"
    "\0"  // 82
    "lumacast"
    "\0"  // 83
    "x84"
    "\0"  // 84
    "tunnel"
    "\0"  // 85
    "lumacast_2"
    "\0"  // 86
    "x87"
    "\0"  // 87
    "tunnel_configuration"
    "\0"  // 88
    "allowed_tunnels"
    "\0"  // 89
    "blocked_tunnels"
    "\0"  // 90
    "port"
    "\0"  // 91
    "endpoint"
    "\0"  // 92
    "host_monitor"
    "\0"  // 93
    "hm_log_levels"
    "\0"  // 94
    "hm_monitored_conditions"
    "\0"  // 95
    "hm_restart_cooldown"
    "\0"  // 96
    "hm_monitoring_parameters"
    "\0"  // 97
    "lumacast_20_certificate"
    "\0"  // 98
    "debug_log"
    "\0"  // 99
    "console"
    "\0"  // 100
    "file"
    "\0"  // 101
    "syslog"
    "\0"  // 102
    "modules"
    "\0"  // 103
    "module"
    "\0"  // 104
    "portal_access_rights"
    "\0"  // 105
    "portal"
    "\0"  // 106
    "portal_certificate"
    "\0"  // 107
    "portal_authentication"
    "\0"  // 108
    ;
const char KyXmlConfigZelvoHost_tags_uk[] =
    "ZelvoHost"
    "\0"  // 1
    "x2"
    "\0"  // 2
    "x3"
    "\0"  // 3
    "x4"
    "\0"  // 4
    "x5"
    "\0"  // 5
    "Configuration"
    "\0"  // 6
    "x7"
    "\0"  // 7
    "x8"
    "\0"  // 8
    "Local configuration"
    "\0"  // 9
    "Host computer"
    "\0"  // 10
    "Communication"
    "\0"  // 11
    "Modem definitions"
    "\0"  // 12
    "Modem"
    "\0"  // 13
    "Addresslists"
    "\0"  // 14
    "Addresslist"
    "\0"  // 15
    "Network listen"
    "\0"  // 16
    "Tcp"
    "\0"  // 17
    "Udp"
    "\0"  // 18
    "General"
    "\0"  // 19
    "Startup"
    "\0"  // 20
    "x21"
    "\0"  // 21
    "x22"
    "\0"  // 22
    "Names"
    "\0"  // 23
    "Host naming"
    "\0"  // 24
    "Public"
    "\0"  // 25
    "Name servers"
    "\0"  // 26
    "Security"
    "\0"  // 27
    "x28"
    "\0"  // 28
    "Address"
    "\0"  // 29
    "x30"
    "\0"  // 30
    "x31"
    "\0"  // 31
    "x32"
    "\0"  // 32
    "Maintenance"
    "\0"  // 33
    "x34"
    "\0"  // 34
    "x35"
    "\0"  // 35
    "x36"
    "\0"  // 36
    "x37"
    "\0"  // 37
    "x38"
    "\0"  // 38
    "x39"
    "\0"  // 39
    "x40"
    "\0"  // 40
    "x41"
    "\0"  // 41
    "x42"
    "\0"  // 42
    "x43"
    "\0"  // 43
    "x44"
    "\0"  // 44
    "Help requests"
    "\0"  // 45
    "Request"
    "\0"  // 46
    "x47"
    "\0"  // 47
    "x48"
    "\0"  // 48
    "Broadcastlist"
    "\0"  // 49
    "Serial"
    "\0"  // 50
    "x51"
    "\0"  // 51
    "x52"
    "\0"  // 52
    "x53"
    "\0"  // 53
    "Guest users"
    "\0"  // 54
    "Security"
    "\0"  // 55
    "Role"
    "\0"  // 56
    "Security server authentication"
    "\0"  // 57
    "Security server"
    "\0"  // 58
    "x59"
    "\0"  // 59
    "System authentication"
    "\0"  // 60
    "User"
    "\0"  // 61
    "x62"
    "\0"  // 62
    "x63"
    "\0"  // 63
    "x64"
    "\0"  // 64
    "x65"
    "\0"  // 65
    "x66"
    "\0"  // 66
    "x67"
    "\0"  // 67
    "x68"
    "\0"  // 68
    "x69"
    "\0"  // 69
    "x70"
    "\0"  // 70
    "Roles"
    "\0"  // 71
    "Zelvo authentication"
    "\0"  // 72
    "Encryption"
    "\0"  // 73
    "Allowed encryptions"
    "\0"  // 74
    "Event Log"
    "\0"  // 75
    "x76"
    "\0"  // 76
    "Log Locally"
    "\0"  // 77
    "Eventlist"
    "\0"  // 78
    "Log to Security Server"
    "\0"  // 79
    "Eventlist"
    "\0"  // 80
    "Log to Window Messages"
    "\0"  // 81
    "Eventlist"
    "\0"  // 82
    "Lumacast"
    "\0"  // 83
    "x84"
    "\0"  // 84
    "Tunnel"
    "\0"  // 85
    "Lumacast 2.0"
    "\0"  // 86
    "x87"
    "\0"  // 87
    "Tunnel Configuration"
    "\0"  // 88
    "Allowed Tunnels"
    "\0"  // 89
    "Blocked Tunnels"
    "\0"  // 90
    "Port"
    "\0"  // 91
    "Endpoint"
    "\0"  // 92
    "Host Monitor"
    "\0"  // 93
    "Log Levels"
    "\0"  // 94
    "Monitored Conditions"
    "\0"  // 95
    "Restart Cooldown"
    "\0"  // 96
    "Monitoring Parameters"
    "\0"  // 97
    "Lumacast 2.0 certificate settings"
    "\0"  // 98
    "Debug Log"
    "\0"  // 99
    "Console"
    "\0"  // 100
    "File"
    "\0"  // 101
    "Syslog"
    "\0"  // 102
    "Modules"
    "\0"  // 103
    "Module"
    "\0"  // 104
    "Portal access rights"
    "\0"  // 105
    "Zelvo Portal"
    "\0"  // 106
    "Zelvo Portal certificate settings"
    "\0"  // 107
    "Zelvo Portal access rights"
    "\0"  // 108
    ;

const char KyXmlConfigZelvoHost_attribs_xm[] =
    "x1"
    "\0"  // 1
    "old_password"
    "\0"  // 2
    "x3"
    "\0"  // 3
    "x4"
    "\0"  // 4
    "x5"
    "\0"  // 5
    "x6"
    "\0"  // 6
    "x7"
    "\0"  // 7
    "x8"
    "\0"  // 8
    "x9"
    "\0"  // 9
    "x10"
    "\0"  // 10
    "name"
    "\0"  // 11
    "dial"
    "\0"  // 12
    "hangup"
    "\0"  // 13
    "setup1"
    "\0"  // 14
    "setup2"
    "\0"  // 15
    "send"
    "\0"  // 16
    "answer"
    "\0"  // 17
    "flow_control"
    "\0"  // 18
    "ignore_carrier"
    "\0"  // 19
    "maxbaud"
    "\0"  // 20
    "addresslist_name"
    "\0"  // 21
    "profile_name"
    "\0"  // 22
    "profile_enable"
    "\0"  // 23
    "x24"
    "\0"  // 24
    "x25"
    "\0"  // 25
    "sendport"
    "\0"  // 26
    "receiveport"
    "\0"  // 27
    "mtu"
    "\0"  // 28
    "broadcast_to_subnet"
    "\0"  // 29
    "x30"
    "\0"  // 30
    "nameserver1"
    "\0"  // 31
    "start_at_load"
    "\0"  // 32
    "load_at_boot"
    "\0"  // 33
    "x34"
    "\0"  // 34
    "x35"
    "\0"  // 35
    "x36"
    "\0"  // 36
    "x37"
    "\0"  // 37
    "x38"
    "\0"  // 38
    "x39"
    "\0"  // 39
    "x40"
    "\0"  // 40
    "x41"
    "\0"  // 41
    "x42"
    "\0"  // 42
    "x43"
    "\0"  // 43
    "x44"
    "\0"  // 44
    "x45"
    "\0"  // 45
    "x46"
    "\0"  // 46
    "x47"
    "\0"  // 47
    "x48"
    "\0"  // 48
    "x49"
    "\0"  // 49
    "naming_mode"
    "\0"  // 50
    "x51"
    "\0"  // 51
    "x52"
    "\0"  // 52
    "public_hostname"
    "\0"  // 53
    "public_username"
    "\0"  // 54
    "qns_namespace"
    "\0"  // 55
    "x56"
    "\0"  // 56
    "x57"
    "\0"  // 57
    "x58"
    "\0"  // 58
    "x59"
    "\0"  // 59
    "x60"
    "\0"  // 60
    "x61"
    "\0"  // 61
    "address_type"
    "\0"  // 62
    "address_value"
    "\0"  // 63
    "x64"
    "\0"  // 64
    "password"
    "\0"  // 65
    "x66"
    "\0"  // 66
    "x67"
    "\0"  // 67
    "program_exit_and_Stop_Host"
    "\0"  // 68
    "guest_access_security"
    "\0"  // 69
    "all_other_configuration"
    "\0"  // 70
    "x71"
    "\0"  // 71
    "x72"
    "\0"  // 72
    "x73"
    "\0"  // 73
    "x74"
    "\0"  // 74
    "x75"
    "\0"  // 75
    "x76"
    "\0"  // 76
    "x77"
    "\0"  // 77
    "x78"
    "\0"  // 78
    "in_tray"
    "\0"  // 79
    "service"
    "\0"  // 80
    "description"
    "\0"  // 81
    "ticket_format"
    "\0"  // 82
    "provider"
    "\0"  // 83
    "timeout"
    "\0"  // 84
    "on_activesync"
    "\0"  // 85
    "log_locally"
    "\0"  // 86
    "log_to_qss"
    "\0"  // 87
    "x88"
    "\0"  // 88
    "x89"
    "\0"  // 89
    "nameserver2"
    "\0"  // 90
    "broadcastlist_name"
    "\0"  // 91
    "nullmodem"
    "\0"  // 92
    "dialmode"
    "\0"  // 93
    "serial_port_name"
    "\0"  // 94
    "callback_wait"
    "\0"  // 95
    "data_rate"
    "\0"  // 96
    "x97"
    "\0"  // 97
    "modemdefinition"
    "\0"  // 98
    "x99"
    "\0"  // 99
    "x100"
    "\0"  // 100
    "guest_security_mode"
    "\0"  // 101
    "remote_control"
    "\0"  // 102
    "use_keyboard_and_mouse"
    "\0"  // 103
    "lock_keyboard_and_mouse"
    "\0"  // 104
    "blank_screen"
    "\0"  // 105
    "execute_command"
    "\0"  // 106
    "transfer_clipboard"
    "\0"  // 107
    "send_files_to_host"
    "\0"  // 108
    "receive_files_from_host"
    "\0"  // 109
    "run_programs"
    "\0"  // 110
    "chat"
    "\0"  // 111
    "audio_chat"
    "\0"  // 112
    "x113"
    "\0"  // 113
    "confirm_access"
    "\0"  // 114
    "rolename"
    "\0"  // 115
    "security_server_group_ID"
    "\0"  // 116
    "systemname"
    "\0"  // 117
    "x118"
    "\0"  // 118
    "x119"
    "\0"  // 119
    "x120"
    "\0"  // 120
    "system_role"
    "\0"  // 121
    "x122"
    "\0"  // 122
    "x123"
    "\0"  // 123
    "x124"
    "\0"  // 124
    "zelvo_password"
    "\0"  // 125
    "x126"
    "\0"  // 126
    "zelvo_default_role"
    "\0"  // 127
    "x128"
    "\0"  // 128
    "hostname"
    "\0"  // 129
    "rtscts"
    "\0"  // 130
    "qns_override_port"
    "\0"  // 131
    "x132"
    "\0"  // 132
    "compatible"
    "\0"  // 133
    "none"
    "\0"  // 134
    "data_integrity"
    "\0"  // 135
    "keyboard"
    "\0"  // 136
    "data_integrity_keyboard"
    "\0"  // 137
    "high"
    "\0"  // 138
    "very_high"
    "\0"  // 139
    "extra_high"
    "\0"  // 140
    "help_request_max_providers"
    "\0"  // 141
    "use_qns_override_port"
    "\0"  // 142
    "use_name_servers"
    "\0"  // 143
    "log_filename"
    "\0"  // 144
    "log_qss_hostname"
    "\0"  // 145
    "logevt_starthost"
    "\0"  // 146
    "logevt_stophost"
    "\0"  // 147
    "logevt_reqhelp"
    "\0"  // 148
    "logevt_canhelp"
    "\0"  // 149
    "logevt_startses"
    "\0"  // 150
    "logevt_stopses"
    "\0"  // 151
    "logevt_pwdrej"
    "\0"  // 152
    "logevt_loginrej"
    "\0"  // 153
    "logevt_caden"
    "\0"  // 154
    "logevt_hsttimo"
    "\0"  // 155
    "logevt_startrc"
    "\0"  // 156
    "logevt_stoprc"
    "\0"  // 157
    "logevt_startchat"
    "\0"  // 158
    "logevt_stopchat"
    "\0"  // 159
    "logevt_startqfm"
    "\0"  // 160
    "logevt_stopqfm"
    "\0"  // 161
    "logevt_sendfile"
    "\0"  // 162
    "logevt_recvfile"
    "\0"  // 163
    "http"
    "\0"  // 164
    "tcp_sessions"
    "\0"  // 165
    "gwlogin_user"
    "\0"  // 166
    "gwlogin_domain"
    "\0"  // 167
    "gwlogin_password"
    "\0"  // 168
    "hrq_http"
    "\0"  // 169
    "req_mode"
    "\0"  // 170
    "vk"
    "\0"  // 171
    "vk_shift"
    "\0"  // 172
    "vk_ctrl"
    "\0"  // 173
    "req_name"
    "\0"  // 174
    "img_file"
    "\0"  // 175
    "force_as"
    "\0"  // 176
    "silent"
    "\0"  // 177
    "port"
    "\0"  // 178
    "vk_alt"
    "\0"  // 179
    "wakeup"
    "\0"  // 180
    "wup_hour"
    "\0"  // 181
    "wup_min"
    "\0"  // 182
    "log_to_window"
    "\0"  // 183
    "log_window_name"
    "\0"  // 184
    "log_window_class"
    "\0"  // 185
    "logevt_hrq_pending"
    "\0"  // 186
    "logevt_hrq_noprov"
    "\0"  // 187
    "logevt_hrq_noans"
    "\0"  // 188
    "logevt_hrq_chat_msg"
    "\0"  // 189
    "logevt_hrq_guest_msg"
    "\0"  // 190
    "logevt_hrq_inventory"
    "\0"  // 191
    "wparam_value"
    "\0"  // 192
    "idle_exit"
    "\0"  // 193
    "id_out"
    "\0"  // 194
    "id_in"
    "\0"  // 195
    "uses_conn_mgr"
    "\0"  // 196
    "conn_mgr_name"
    "\0"  // 197
    "dialup_mode"
    "\0"  // 198
    "on_activesync_wait"
    "\0"  // 199
    "lm_url"
    "\0"  // 200
    "lm_usr"
    "\0"  // 201
    "lm_dom"
    "\0"  // 202
    "lm_pwd"
    "\0"  // 203
    "standby"
    "\0"  // 204
    "hide_exit"
    "\0"  // 205
    "x206"
    "\0"  // 206
    "x207"
    "\0"  // 207
    "x208"
    "\0"  // 208
    "x209"
    "\0"  // 209
    "x210"
    "\0"  // 210
    "x211"
    "\0"  // 211
    "x212"
    "\0"  // 212
    "x213"
    "\0"  // 213
    "right_to_demo"
    "\0"  // 214
    "remote_manage"
    "\0"  // 215
    "retrieve_inventory"
    "\0"  // 216
    "lm_pol"
    "\0"  // 217
    "lm_tout"
    "\0"  // 218
    "lm_uses_conn_mgr"
    "\0"  // 219
    "lm_conn_mgr_name"
    "\0"  // 220
    "lm_dialup_mode"
    "\0"  // 221
    "allowed_ports"
    "\0"  // 222
    "blocked_ports"
    "\0"  // 223
    "new_lm_url"
    "\0"  // 224
    "new_lm_usr"
    "\0"  // 225
    "x226"
    "\0"  // 226
    "new_lm_pwd"
    "\0"  // 227
    "x228"
    "\0"  // 228
    "x229"
    "\0"  // 229
    "x230"
    "\0"  // 230
    "x231"
    "\0"  // 231
    "x232"
    "\0"  // 232
    "logevt_starttunnel"
    "\0"  // 233
    "logevt_stoptunnel"
    "\0"  // 234
    "address"
    "\0"  // 235
    "range"
    "\0"  // 236
    "type"
    "\0"  // 237
    "scan_tunneled_ports"
    "\0"  // 238
    "hm_log_error"
    "\0"  // 239
    "hm_log_warning"
    "\0"  // 240
    "hm_log_info"
    "\0"  // 241
    "hm_log_verbose"
    "\0"  // 242
    "poll_thread_monitoring"
    "\0"  // 243
    "poll_loop_monitoring"
    "\0"  // 244
    "event_loop_monitoring"
    "\0"  // 245
    "host_list_monitoring"
    "\0"  // 246
    "hm_max_restarts"
    "\0"  // 247
    "hm_min_cooldown"
    "\0"  // 248
    "hm_max_cooldown"
    "\0"  // 249
    "hm_reachability_timeout"
    "\0"  // 250
    "hm_poll_time_multiplier"
    "\0"  // 251
    "show_certificate_warning"
    "\0"  // 252
    "ignore_certificate_error"
    "\0"  // 253
    "log_custom_host_name"
    "\0"  // 254
    "log_custom_guest_name"
    "\0"  // 255
    "enabled"
    "\0"  // 256
    "module_name"
    "\0"  // 257
    "file_name"
    "\0"  // 258
    "folder_old"
    "\0"  // 259
    "rotation_size"
    "\0"  // 260
    "max_size"
    "\0"  // 261
    "min_free_space"
    "\0"  // 262
    "level"
    "\0"  // 263
    "logs_folder"
    "\0"  // 264
    "porta_description"
    "\0"  // 265
    "portal_url"
    "\0"  // 266
    "portal_username"
    "\0"  // 267
    "portal_password"
    "\0"  // 268
    "portal_description"
    "\0"  // 269
    "public_ip"
    "\0"  // 270
    "display"
    "\0"  // 271
    "portal_enrollment_key"
    "\0"  // 272
    ;
const char KyXmlConfigZelvoHost_attribs_uk[] =
    "x1"
    "\0"  // 1
    "Backup of old password"
    "\0"  // 2
    "x3"
    "\0"  // 3
    "x4"
    "\0"  // 4
    "x5"
    "\0"  // 5
    "x6"
    "\0"  // 6
    "x7"
    "\0"  // 7
    "x8"
    "\0"  // 8
    "x9"
    "\0"  // 9
    "x10"
    "\0"  // 10
    "Name"
    "\0"  // 11
    "Dial"
    "\0"  // 12
    "Hang up"
    "\0"  // 13
    "Setup1"
    "\0"  // 14
    "Setup2"
    "\0"  // 15
    "Send"
    "\0"  // 16
    "Answer"
    "\0"  // 17
    "Flow control"
    "\0"  // 18
    "Ignore carrier signal"
    "\0"  // 19
    "Max data rate"
    "\0"  // 20
    "Addresslist name"
    "\0"  // 21
    "Name"
    "\0"  // 22
    "Enable"
    "\0"  // 23
    "x24"
    "\0"  // 24
    "x25"
    "\0"  // 25
    "Sendport"
    "\0"  // 26
    "Receiveport"
    "\0"  // 27
    "Maximum transmission unit (MTU)"
    "\0"  // 28
    "Broadcast to subnet"
    "\0"  // 29
    "x30"
    "\0"  // 30
    "Primary nameserver"
    "\0"  // 31
    "Start at load"
    "\0"  // 32
    "Load at boot"
    "\0"  // 33
    "x34"
    "\0"  // 34
    "x35"
    "\0"  // 35
    "x36"
    "\0"  // 36
    "x37"
    "\0"  // 37
    "x38"
    "\0"  // 38
    "x39"
    "\0"  // 39
    "x40"
    "\0"  // 40
    "x41"
    "\0"  // 41
    "x42"
    "\0"  // 42
    "x43"
    "\0"  // 43
    "x44"
    "\0"  // 44
    "x45"
    "\0"  // 45
    "x46"
    "\0"  // 46
    "x47"
    "\0"  // 47
    "x48"
    "\0"  // 48
    "x49"
    "\0"  // 49
    "Naming mode"
    "\0"  // 50
    "x51"
    "\0"  // 51
    "x52"
    "\0"  // 52
    "Public hostname"
    "\0"  // 53
    "Public username"
    "\0"  // 54
    "Namespace ID"
    "\0"  // 55
    "x56"
    "\0"  // 56
    "x57"
    "\0"  // 57
    "x58"
    "\0"  // 58
    "x59"
    "\0"  // 59
    "x60"
    "\0"  // 60
    "x61"
    "\0"  // 61
    "Address type"
    "\0"  // 62
    "Address value"
    "\0"  // 63
    "x64"
    "\0"  // 64
    "Password"
    "\0"  // 65
    "x66"
    "\0"  // 66
    "x67"
    "\0"  // 67
    "Program exit and 'Stop Host'"
    "\0"  // 68
    "Guest access security"
    "\0"  // 69
    "All other configuration"
    "\0"  // 70
    "x71"
    "\0"  // 71
    "x72"
    "\0"  // 72
    "x73"
    "\0"  // 73
    "x74"
    "\0"  // 74
    "x75"
    "\0"  // 75
    "x76"
    "\0"  // 76
    "x77"
    "\0"  // 77
    "x78"
    "\0"  // 78
    "In tray"
    "\0"  // 79
    "Help provider - Service name or ticket"
    "\0"  // 80
    "Problem description"
    "\0"  // 81
    "Ticket format"
    "\0"  // 82
    "Help provider - Address"
    "\0"  // 83
    "Timeout (seconds)"
    "\0"  // 84
    "ActiveSync - Help request on connect"
    "\0"  // 85
    "Enable logging"
    "\0"  // 86
    "Enable logging"
    "\0"  // 87
    "x88"
    "\0"  // 88
    "x89"
    "\0"  // 89
    "Secondary nameserver"
    "\0"  // 90
    "Broadcastlist name"
    "\0"  // 91
    "Null modem"
    "\0"  // 92
    "Dial type"
    "\0"  // 93
    "Serial port"
    "\0"  // 94
    "Wait before call back"
    "\0"  // 95
    "Data rate"
    "\0"  // 96
    "x97"
    "\0"  // 97
    "Definition"
    "\0"  // 98
    "x99"
    "\0"  // 99
    "x100"
    "\0"  // 100
    "Guest security mode"
    "\0"  // 101
    "Remote control (view)"
    "\0"  // 102
    "Use keyboard and mouse"
    "\0"  // 103
    "Lock keyboard and mouse"
    "\0"  // 104
    "Blank screen"
    "\0"  // 105
    "Execute command"
    "\0"  // 106
    "Transfer clipboard"
    "\0"  // 107
    "Send files to Host"
    "\0"  // 108
    "Receive files from Host"
    "\0"  // 109
    "Run programs"
    "\0"  // 110
    "Request chat"
    "\0"  // 111
    "Audio chat"
    "\0"  // 112
    "x113"
    "\0"  // 113
    "Confirm access"
    "\0"  // 114
    "Name"
    "\0"  // 115
    "Qss public key"
    "\0"  // 116
    "Name"
    "\0"  // 117
    "x118"
    "\0"  // 118
    "x119"
    "\0"  // 119
    "x120"
    "\0"  // 120
    "Role"
    "\0"  // 121
    "x122"
    "\0"  // 122
    "x123"
    "\0"  // 123
    "x124"
    "\0"  // 124
    "Zelvo password"
    "\0"  // 125
    "x126"
    "\0"  // 126
    "Role"
    "\0"  // 127
    "x128"
    "\0"  // 128
    "Hostname"
    "\0"  // 129
    "RTS/CTS"
    "\0"  // 130
    "Override port"
    "\0"  // 131
    "x132"
    "\0"  // 132
    "Zelvo 6.5 compatible"
    "\0"  // 133
    "No encryption"
    "\0"  // 134
    "Data integrity"
    "\0"  // 135
    "Keyboard"
    "\0"  // 136
    "Data integrity and keyboard"
    "\0"  // 137
    "High"
    "\0"  // 138
    "Very high"
    "\0"  // 139
    "Extra high"
    "\0"  // 140
    "Help request maximum providers"
    "\0"  // 141
    "Ignore port info from Name Server"
    "\0"  // 142
    "Use Zelvo Name Server"
    "\0"  // 143
    "Filename"
    "\0"  // 144
    "Security Server hostname"
    "\0"  // 145
    "Start Host"
    "\0"  // 146
    "Stop Host"
    "\0"  // 147
    "Request help"
    "\0"  // 148
    "Cancel help request"
    "\0"  // 149
    "Start session"
    "\0"  // 150
    "Stop session"
    "\0"  // 151
    "Password rejected"
    "\0"  // 152
    "Login rejected"
    "\0"  // 153
    "Confirm access denied"
    "\0"  // 154
    "Login and confirm access timeout"
    "\0"  // 155
    "Start remote control"
    "\0"  // 156
    "Stop remote control"
    "\0"  // 157
    "Start chat"
    "\0"  // 158
    "Stop chat"
    "\0"  // 159
    "Start file transfer"
    "\0"  // 160
    "Stop file transfer"
    "\0"  // 161
    "Send file"
    "\0"  // 162
    "Receive file"
    "\0"  // 163
    "Use HTTP"
    "\0"  // 164
    "Use TCP for sessions"
    "\0"  // 165
    "Gateway login username"
    "\0"  // 166
    "Gateway login user's domain"
    "\0"  // 167
    "Gateway login password"
    "\0"  // 168
    "Use HTTP"
    "\0"  // 169
    "Request mode"
    "\0"  // 170
    "Hotkey - virtual key no"
    "\0"  // 171
    "Hotkey - shift"
    "\0"  // 172
    "Hotkey - ctrl"
    "\0"  // 173
    "Request name"
    "\0"  // 174
    "Image file"
    "\0"  // 175
    "ActiveSync - If connected, force request via"
    "\0"  // 176
    "Connect silently - Skip request"
    "\0"  // 177
    "Help provider - Port"
    "\0"  // 178
    "Hotkey - alt"
    "\0"  // 179
    "Wake up every day"
    "\0"  // 180
    "Wake up hour"
    "\0"  // 181
    "Wake up minute"
    "\0"  // 182
    "Enable logging"
    "\0"  // 183
    "Window name"
    "\0"  // 184
    "Window class"
    "\0"  // 185
    "Help request pending"
    "\0"  // 186
    "Help provider not found"
    "\0"  // 187
    "No answers to help request"
    "\0"  // 188
    "Chat message received"
    "\0"  // 189
    "Message received from Guest"
    "\0"  // 190
    "Inventory requested by Guest"
    "\0"  // 191
    "System message WPARAM value"
    "\0"  // 192
    "Exit when idle after seconds"
    "\0"  // 193
    "Identifier for events out"
    "\0"  // 194
    "Identifier for events in"
    "\0"  // 195
    "Dial-up"
    "\0"  // 196
    "Dial-up settings name"
    "\0"  // 197
    "Dial-up mode"
    "\0"  // 198
    "ActiveSync - Wait for synchronization to finish"
    "\0"  // 199
    "Lumacast Service URL"
    "\0"  // 200
    "Lumacast Service Username"
    "\0"  // 201
    "Lumacast Service Domain"
    "\0"  // 202
    "Lumacast Service Password"
    "\0"  // 203
    "Standby on idle exit"
    "\0"  // 204
    "Hide menu item 'Exit'"
    "\0"  // 205
    "x206"
    "\0"  // 206
    "x207"
    "\0"  // 207
    "x208"
    "\0"  // 208
    "x209"
    "\0"  // 209
    "x210"
    "\0"  // 210
    "x211"
    "\0"  // 211
    "x212"
    "\0"  // 212
    "x213"
    "\0"  // 213
    "The Guest can record Demo files"
    "\0"  // 214
    "Remote manage"
    "\0"  // 215
    "Retrieve inventory"
    "\0"  // 216
    "Lumacast Service Poll"
    "\0"  // 217
    "Lumacast Service Timeout"
    "\0"  // 218
    "Dial-up"
    "\0"  // 219
    "Dial-up settings name"
    "\0"  // 220
    "Dial-up mode"
    "\0"  // 221
    "Allowed ports"
    "\0"  // 222
    "Blocked ports"
    "\0"  // 223
    "Lumacast 2.0 Service Address"
    "\0"  // 224
    "Lumacast 2.0 Service Username"
    "\0"  // 225
    "x226"
    "\0"  // 226
    "Lumacast 2.0 Service Password"
    "\0"  // 227
    "x228"
    "\0"  // 228
    "x229"
    "\0"  // 229
    "x230"
    "\0"  // 230
    "x231"
    "\0"  // 231
    "x232"
    "\0"  // 232
    "Start tunnel"
    "\0"  // 233
    "Stop tunnel"
    "\0"  // 234
    "Address"
    "\0"  // 235
    "Range"
    "\0"  // 236
    "Type"
    "\0"  // 237
    "Scan Tunneled Ports"
    "\0"  // 238
    "Log errors"
    "\0"  // 239
    "Log warnings"
    "\0"  // 240
    "Log info"
    "\0"  // 241
    "Log verbose"
    "\0"  // 242
    "Poll thread monitoring"
    "\0"  // 243
    "Poll loop monitoring"
    "\0"  // 244
    "Event loop monitoring"
    "\0"  // 245
    "Host list monitoring"
    "\0"  // 246
    "Max restarts before cooldown"
    "\0"  // 247
    "Min cooldown minutes"
    "\0"  // 248
    "Max cooldown minutes"
    "\0"  // 249
    "Reachability timeout"
    "\0"  // 250
    "Poll time multiplier"
    "\0"  // 251
    "Display invalid certificate warning"
    "\0"  // 252
    "Connection allowed when using an invalid certificate"
    "\0"  // 253
    "Custom Host Name"
    "\0"  // 254
    "Custom Guest Name"
    "\0"  // 255
    "Enabled"
    "\0"  // 256
    "Module name"
    "\0"  // 257
    "File name"
    "\0"  // 258
    "Old Logs Folder"
    "\0"  // 259
    "Rotation size (MB)"
    "\0"  // 260
    "Maximum size (MB)"
    "\0"  // 261
    "Minimum free space (MB)"
    "\0"  // 262
    "Level"
    "\0"  // 263
    "Logs Folder"
    "\0"  // 264
    "Description"
    "\0"  // 265
    "Portal Address"
    "\0"  // 266
    "Zelvo Portal Service Username"
    "\0"  // 267
    "Zelvo Portal Service Password"
    "\0"  // 268
    "Description"
    "\0"  // 269
    "Public IP"
    "\0"  // 270
    "Display"
    "\0"  // 271
    "Enrollment Key"
    "\0"  // 272
    ;

const char KyXmlConfigZelvoHost_enums_xm[] =
    "x1"
    "\0"  // 1
    "x2"
    "\0"  // 2
    "x3"
    "\0"  // 3
    "handshake_none"
    "\0"  // 4
    "handshake_modem_preferred"
    "\0"  // 5
    "handshake_hard"
    "\0"  // 6
    "x7"
    "\0"  // 7
    "x8"
    "\0"  // 8
    "x9"
    "\0"  // 9
    "x10"
    "\0"  // 10
    "naming_mode_computername"
    "\0"  // 11
    "naming_mode_enter_or_leave_blank"
    "\0"  // 12
    "naming_mode_variable"
    "\0"  // 13
    "x14"
    "\0"  // 14
    "x15"
    "\0"  // 15
    "x16"
    "\0"  // 16
    "x17"
    "\0"  // 17
    "address_type_ip"
    "\0"  // 18
    "address_type_mac"
    "\0"  // 19
    "address_type_dns"
    "\0"  // 20
    "dialmode_tone"
    "\0"  // 21
    "dialmode_pulse"
    "\0"  // 22
    "zelvo_authentication"
    "\0"  // 23
    "zelvo_individual_authentication"
    "\0"  // 24
    "system_authentication"
    "\0"  // 25
    "security_server_authentication"
    "\0"  // 26
    "never"
    "\0"  // 27
    "only_when_logged_in"
    "\0"  // 28
    "always"
    "\0"  // 29
    "help_request"
    "\0"  // 30
    "service_ticket"
    "\0"  // 31
    "connmgr"
    "\0"  // 32
    "ras"
    "\0"  // 33
    "x34"
    "\0"  // 34
    "lm_connmgr"
    "\0"  // 35
    "lm_ras"
    "\0"  // 36
    "no_log"
    "\0"  // 37
    "critical"
    "\0"  // 38
    "error"
    "\0"  // 39
    "warning"
    "\0"  // 40
    "info"
    "\0"  // 41
    "debug"
    "\0"  // 42
    "trace"
    "\0"  // 43
    "portal_access_rights"
    "\0"  // 44
    ;
const char KyXmlConfigZelvoHost_enums_uk[] =
    "x1"
    "\0"  // 1
    "x2"
    "\0"  // 2
    "x3"
    "\0"  // 3
    "None"
    "\0"  // 4
    "Modem's preferred"
    "\0"  // 5
    "RTS/CTS"
    "\0"  // 6
    "x7"
    "\0"  // 7
    "x8"
    "\0"  // 8
    "x9"
    "\0"  // 9
    "x10"
    "\0"  // 10
    "Use computername"
    "\0"  // 11
    "Enter name or leave blank"
    "\0"  // 12
    "Use variable"
    "\0"  // 13
    "x14"
    "\0"  // 14
    "x15"
    "\0"  // 15
    "x16"
    "\0"  // 16
    "x17"
    "\0"  // 17
    "Address type ip"
    "\0"  // 18
    "Address type mac"
    "\0"  // 19
    "Address type dns"
    "\0"  // 20
    "Tone"
    "\0"  // 21
    "Pulse"
    "\0"  // 22
    "Zelvo authentication"
    "\0"  // 23
    "Zelvo individual authentication"
    "\0"  // 24
    "System authentication"
    "\0"  // 25
    "Security server authentication"
    "\0"  // 26
    "Never"
    "\0"  // 27
    "Only when logged in"
    "\0"  // 28
    "Always"
    "\0"  // 29
    "Help Request"
    "\0"  // 30
    "Service Ticket"
    "\0"  // 31
    "MS Connection Manager"
    "\0"  // 32
    "MS Remote Access Server"
    "\0"  // 33
    "x34"
    "\0"  // 34
    "MS Connection Manager"
    "\0"  // 35
    "MS Remote Access Server"
    "\0"  // 36
    "No Log"
    "\0"  // 37
    "Critical"
    "\0"  // 38
    "Error"
    "\0"  // 39
    "Warning"
    "\0"  // 40
    "Info"
    "\0"  // 41
    "Debug"
    "\0"  // 42
    "Trace"
    "\0"  // 43
    "Zelvo Portal access rights"
    "\0"  // 44
    ;