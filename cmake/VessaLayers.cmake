# The map of the tree, in one place: the layer of every module and the subsystem it serves.
# vessa_write_module_manifest copies both into <build>/vessa_modules.json, where
# scripts/check-layering holds every link to the layer order (a module links only its own layer or
# lower ones) and scripts/module-map draws the table and diagram at the top of
# docs/architecture.md. A new module gets a line here; a module without a layer fails the
# layering test.
#
# The layers, lowest first.
vessa_layer("foundation" base)
vessa_layer("beside the foundation" url filesystem semver)
vessa_layer("service layers" net crypto process archive system_tools)
vessa_layer("framework" framework framework_sim framework_gtk)
# The stand-ins for the macOS services (input, windows, the update framework) go here.
vessa_layer("platform stand-ins" native_desktop)
# What every family of commands builds on: the build settings, the runtime paths, the event log,
# the front authority with its window gates, and the command table.
vessa_layer("shared subsystem modules"
  build_config runtime_paths desktop_runtime observability local_custom_config_model app_authority
  command_table
  native)
vessa_layer("subsystem modules"
  app_config
  runtime_temp macos_install macos_install_install macos_install_filesystem macos_install_signing
  launcher launch_flags splash app_lifecycle deep_link quests permissions startup
  diagnostics
  bridge tray
  preload preload_args preload_bridge preload_browser preload_clipboard preload_clipboard_gtk
  preload_environment preload_filesystem preload_identity preload_paths preload_resource_install
  resources app_resource_auth
  resource_io
  ipc ipc_protocol ipc_transport services service_ipc external_app node_runtime runtime_resources
  adobe adobe_directories_config adobe_dispatch host_application host_process manager_bootstrap
  cep_extension_install cep_extension_install_coordinator host_setup_resources
  zerka_resources_cache
  focused_host_mru
  release_channels update_framework
  local_custom_config
  migration electron_storage_import migration_flow legacy_exec electron_storage_import_setup
  ring_window native_docked_surface ring_readiness docked_geometry choice_ring
  windowing_builders choice_ring_session
  choice_ring_docked_icon)
# Modules that only serve page commands over the subsystem modules.
vessa_layer("command modules" preload_commands service_commands runtime_resource_commands updater
  host_setup_commands system_commands dialog
  migration_flow_commands
  choice_ring_commands
  windowing_commands choice_ring_actions
  choice_ring_docked_icon_commands
  windowing_docked_mode
  desktop_startup)
# Nothing links the wiring.
vessa_layer("wiring" app app_local_custom_config app_directories)

# The subsystems, by number, and their modules (the layers below the subsystems belong to none).
vessa_subsystem(1 "Application shell, start-up and command dispatch"
  app app_authority command_table startup build_config desktop_runtime
  desktop_startup)
vessa_subsystem(2 "Application configuration and capabilities" app_config)
vessa_subsystem(3 "Runtime directories and launch lifecycle"
  runtime_paths runtime_temp macos_install macos_install_install macos_install_filesystem
  macos_install_signing launcher launch_flags splash app_lifecycle deep_link quests permissions
  app_directories)
vessa_subsystem(4 "Observability and diagnostics" observability diagnostics)
vessa_subsystem(5 "Windowing, tray and system integration" bridge tray system_commands dialog
  windowing_builders windowing_commands windowing_docked_mode)
vessa_subsystem(6 "Native input platform and Choice Ring" native
  ring_window native_docked_surface focused_host_mru
  ring_readiness docked_geometry choice_ring choice_ring_commands
  choice_ring_session
  choice_ring_actions
  choice_ring_docked_icon choice_ring_docked_icon_commands)
vessa_subsystem(7 "Preload bridge"
  preload preload_args preload_bridge preload_browser preload_clipboard preload_clipboard_gtk
  preload_environment preload_filesystem preload_identity preload_paths preload_resource_install)
vessa_subsystem(8 "App Resources V3" resources app_resource_auth)
vessa_subsystem(9 "Artifacts, downloads and compute task bundles" resource_io)
vessa_subsystem(10 "Native services and service IPC"
  services service_ipc service_commands ipc ipc_protocol ipc_transport external_app node_runtime
  runtime_resources runtime_resource_commands)
vessa_subsystem(11 "Host extension and plug-in installation"
  cep_extension_install cep_extension_install_coordinator host_setup_commands host_setup_resources)
vessa_subsystem(12 "Host application access, manager bootstrap and host processes"
  adobe adobe_directories_config adobe_dispatch host_application host_process manager_bootstrap)
vessa_subsystem(13 "Item resources cache" zerka_resources_cache)
vessa_subsystem(14 "Updater" updater update_framework release_channels)
vessa_subsystem(15 "Electron migration" migration electron_storage_import migration_flow legacy_exec
  electron_storage_import_setup migration_flow_commands)
vessa_subsystem(16 "Local custom configuration and front proxy"
  local_custom_config local_custom_config_model preload_commands app_local_custom_config)
