(function () {
  'use strict';
  var vessa = window.__VESSA__;
  var core = vessa && vessa.core;
  if (!core || typeof core.invoke !== 'function') {
    throw new Error('Kestro preload bridge requires Vessa core invoke');
  }
  var MODE = window.__KESTRO_RENDERER_MODE__;
  var events = vessa.event;

  // The ring page is dismissed with Escape before any other listener (hot keys included) sees it.
  if (MODE === 'ring') {
    window.addEventListener(
      'keydown',
      function (event) {
        if (event.repeat || event.key !== 'Escape') return;
        event.preventDefault();
        event.stopImmediatePropagation();
        call('ring_renderer_action', { action: 'dismissed', payload: null }).catch(function () {});
      },
      true
    );
  }

  // ---- the channel ----

  function call(cmd, args) {
    return args === undefined ? core.invoke(cmd) : core.invoke(cmd, args);
  }
  function preload(namespace, method, args) {
    return call('preload_command', {
      namespace: namespace,
      method: method,
      args: args === undefined ? {} : args
    });
  }
  function toArray(list) {
    return Array.prototype.slice.call(list);
  }
  function message(error) {
    return error && typeof error === 'object' && typeof error.message === 'string'
      ? error.message
      : String(error);
  }

  // A subscription delivers payloads until its unsubscribe runs; the framework's listener is
  // removed as soon as the framework hands it over, also when the unsubscribe came first.
  function subscribe(event, callback) {
    if (!events || typeof events.listen !== 'function') return function () {};
    var active = true;
    var remove = null;
    function drop(un) {
      try {
        var done = un();
        if (done && typeof done.catch === 'function') done.catch(function () {});
      } catch (e) {
        /* the listener is gone either way */
      }
    }
    try {
      Promise.resolve(
        events.listen(event, function (e) {
          if (active) callback(e && typeof e === 'object' && 'payload' in e ? e.payload : e);
        })
      ).then(
        function (un) {
          if (typeof un !== 'function') return;
          if (active) remove = un;
          else drop(un);
        },
        function () {}
      );
    } catch (e) {
      /* a listener that cannot be installed delivers nothing */
    }
    return function () {
      if (!active) return;
      active = false;
      if (remove) {
        var un = remove;
        remove = null;
        drop(un);
      }
    };
  }
  function subscriber(event, transform) {
    return function (callback) {
      return subscribe(
        event,
        transform
          ? function (p) {
              callback(transform(p));
            }
          : callback
      );
    };
  }

  function requestId() {
    return 'm_' + crypto.randomUUID().replace(/-/g, '').slice(0, 19);
  }

  // ---- namespace kinds ----

  var SERVICE_NAMESPACES = { compute: true, hostServer: true };
  function strict(namespace, target) {
    return new Proxy(target, {
      get: function (object, name, receiver) {
        if (typeof name !== 'string') return Reflect.get(object, name, receiver);
        if (name in object) return Reflect.get(object, name, receiver);
        if (name.indexOf('on') === 0 || name.indexOf('subscribe') === 0) {
          return function (callback) {
            return subscribe(namespace + ':' + name, callback);
          };
        }
        if (SERVICE_NAMESPACES[namespace]) {
          if (name === 'connect')
            return function () {
              return call('service_start', { kind: namespace });
            };
          if (name === 'isConnected') {
            return function () {
              return call('service_status', { kind: namespace }).then(function (s) {
                return s ? s.connected : undefined;
              });
            };
          }
          if (name === 'disconnect' || name === 'close') {
            return function () {
              return call('service_stop', { kind: namespace });
            };
          }
        }
        return function () {
          return preload(namespace, name, toArray(arguments));
        };
      }
    });
  }

  // A method bound to a command: `names` are its parameters in order, sent as one object;
  // `defaults` fill parameters left undefined; `fixed` members are always sent.
  function command(cmd, names, defaults, fixed) {
    return function () {
      if (!names && !fixed) return call(cmd);
      var args = {};
      var given = arguments;
      (names || []).forEach(function (name, i) {
        var value = given[i];
        if (value === undefined && defaults && name in defaults) value = defaults[name];
        args[name] = value;
      });
      Object.keys(fixed || {}).forEach(function (key) {
        args[key] = fixed[key];
      });
      return call(cmd, args);
    };
  }
  function bindAll(target, table) {
    table.forEach(function (row) {
      target[row[0]] = command(row[1], row[2], row[3], row[4]);
    });
    return target;
  }
  function settled(promise) {
    return Promise.resolve()
      .then(function () {
        return promise();
      })
      .then(
        function () {
          return { success: true };
        },
        function (error) {
          return { success: false, error: message(error) };
        }
      );
  }
  function delay(ms) {
    return new Promise(function (resolve) {
      setTimeout(resolve, ms);
    });
  }

  var app =
    window.__app_preload__ && typeof window.__app_preload__ === 'object'
      ? window.__app_preload__
      : {};
  function conditional(name, build) {
    if (app[name] === undefined) app[name] = build();
  }
  function plain(name) {
    var existing = app[name];
    return existing && typeof existing === 'object' ? existing : {};
  }

  // ---- electron ----

  var hostOk = { aeft: true, ppro: true };
  var ringHandshakeDone = false;
  function nextFrames() {
    return new Promise(function (resolve) {
      if (typeof requestAnimationFrame === 'function') {
        requestAnimationFrame(function () {
          requestAnimationFrame(function () {
            resolve();
          });
        });
      } else {
        setTimeout(function () {
          setTimeout(resolve, 0);
        }, 0);
      }
    });
  }

  // One command a line: the table reads as the list of methods it is.
  // prettier-ignore
  var electron = bindAll({}, [
    ['getStartupZerkaEvent', 'startup_get_zerka_event'],
    ['getStartupOpenZerkaPanelRequest', 'startup_get_open_panel_request'],
    ['showOpenDialog', 'show_open_dialog', ['options'], { options: {} }],
    ['toggleShowHide', 'window_toggle_visibility', ['status'], { status: 'toggle' }],
    ['focus', 'window_focus'],
    ['navigate', 'window_navigate', ['url']],
    ['setPinMode', 'window_set_pin', ['pinned']],
    ['isPinnedWindow', 'window_is_pinned'],
    ['pinWindow', 'window_set_pin', null, null, { pinned: true }],
    ['unpinWindow', 'window_set_pin', null, null, { pinned: false }],
    ['togglePinWindow', 'window_toggle_pin'],
    ['setDockedMode', 'window_set_docked', ['docked']],
    ['getDockedMode', 'window_get_docked'],
    ['quit', 'app_quit'],
    ['relaunch', 'app_relaunch'],
    ['openOnboardingForDevelopment', 'dev_open_setup_preview', null, null, { setup: 'onboarding' }],
    ['openAccessibilitySettings', 'open_accessibility_settings'],
    ['requestNest', 'window_request_nest'],
    ['requestRestoreFromDockedIcon', 'window_request_restore'],
    ['getAdobeHostRuntimeStatus', 'host_setup_runtime_status', ['host']],
    ['getAdobeHostSetupPreparationStatus', 'host_setup_preparation_status', ['host']],
    ['ensureAdobeHostSetupAccess', 'host_setup_ensure_access', ['host']],
    ['prepareAdobeHostResources', 'host_setup_prepare_resources', ['host']],
    ['installAdobeHostExtension', 'host_setup_install_extension', ['host']],
    ['saveAdobeHostDirectory', 'host_setup_save_directory', ['host']],
    ['sendChoiceRingActionSelected', 'ring_renderer_action', ['payload'], null, { action: 'action-selected' }],
    ['sendChoiceRingAssignmentCancelled', 'ring_renderer_action', null, null, { action: 'assignment-cancelled', payload: null }],
    ['sendChoiceRingAssignmentDone', 'ring_renderer_action', null, null, { action: 'assignment-done', payload: null }],
    ['sendChoiceRingEmptyCellClicked', 'ring_renderer_action', ['payload'], null, { action: 'empty-cell' }],
    ['sendChoiceRingOpenMainWindow', 'ring_renderer_action', null, null, { action: 'open-main', payload: null }],
    ['sendChoiceRingOpenSettings', 'ring_renderer_action', null, null, { action: 'open-settings', payload: null }],
    ['sendChoiceRingHeartbeat', 'ring_heartbeat'],
    ['checkChoiceRingHeartbeat', 'ring_watchdog'],
    ['sendChoiceRingDismissed', 'ring_renderer_action', null, null, { action: 'dismissed', payload: null }],
  ]);
  electron.getPath = function (name) {
    return preload('electron', 'getPath', { name: name === undefined ? 'userData' : name });
  };
  electron.createDiagnosticsArchive = function (rendererDiagnostics) {
    return preload('electron', 'createDiagnosticsArchive', [rendererDiagnostics]);
  };
  electron.getAdobeHostInstallationStatus = function (host) {
    if (MODE === 'onboarding') return call('host_setup_installation_status', { host: host });
    return preload('electron', 'getAdobeHostInstallationStatus', [host]);
  };
  electron.sendChoiceRingSetVirtualPosition = function (payload) {
    var p = payload || {};
    return call('ring_set_virtual_position', { relX: p.relX, relY: p.relY });
  };
  electron.sendChoiceRingRendererReady = function () {
    if (MODE !== 'ring') return call('ring_set_healthy', { healthy: true });
    if (!ringHandshakeDone) {
      ringHandshakeDone = true;
      return call('ring_set_healthy', { healthy: true }).catch(function (error) {
        ringHandshakeDone = false;
        throw error;
      });
    }
    return nextFrames().then(function () {
      return call('ring_set_healthy', { healthy: true });
    });
  };
  electron.openHostApplication = function (host) {
    return settled(function () {
      return call('open_host_application', { host: host });
    });
  };
  electron.restartAdobeHostApplication = function (host) {
    return settled(function () {
      return call('host_setup_restart', { host: host });
    });
  };
  electron.waitForAdobeHostConnection = function (host) {
    return settled(function () {
      return call('host_setup_wait_for_connection', { host: host });
    });
  };
  electron.restartConnection = function (host) {
    if (host === undefined) host = 'ppro';
    return settled(function () {
      // An own key of the table: "constructor" and the other inherited names are no host.
      if (typeof host !== 'string' || !Object.prototype.hasOwnProperty.call(hostOk, host))
        throw new Error('Unsupported Adobe host: ' + String(host));
      var ignore = function () {};
      return Promise.all([
        call('service_stop', { kind: 'hostServer' }).catch(ignore),
        call('service_stop', { kind: 'compute' }).catch(ignore)
      ])
        .then(function () {
          return call('service_start', { kind: 'hostServer' });
        })
        .then(function () {
          return call('service_start', { kind: 'compute' });
        })
        .then(function () {
          if (host === 'ppro') return call('trigger_manager_extension_restart');
        })
        .then(function () {
          return call('renderer_reconnect_requested');
        })
        .then(function () {
          var started = Date.now();
          function poll() {
            return call('host_is_connected', { host: host })
              .then(
                function (c) {
                  return c === true;
                },
                function () {
                  return false;
                }
              )
              .then(function (connected) {
                if (connected) return;
                if (Date.now() - started >= 30000)
                  throw new Error('Host ' + host + ' did not register within 30000ms');
                return delay(250).then(poll);
              });
          }
          return poll();
        });
    });
  };
  [
    ['onPinnedStateChange', 'electron:pinnedStateChanged'],
    ['onWindowShown', 'electron:window-shown'],
    ['onAdobeHostRestartProgress', 'host-setup:restart-progress'],
    ['onChoiceRingShow', 'ring:show'],
    ['onChoiceRingHide', 'ring:hide'],
    ['onChoiceRingMouseMove', 'ring:mouse-move'],
    ['onChoiceRingConfirm', 'ring:confirm'],
    ['onChoiceRingBack', 'ring:back'],
    ['onChoiceRingDismiss', 'ring:dismiss'],
    ['onChoiceRingAwaitingMain', 'ring:awaiting-main'],
    ['onChoiceRingMainReady', 'ring:main-ready'],
    ['onChoiceRingReadiness', 'ring:readiness']
  ].forEach(function (row) {
    electron[row[0]] = subscriber(row[1]);
  });
  app.electron = strict('electron', electron);

  // ---- directory access, resource files, resources ----

  function directoryAccess() {
    var o = {};
    o.check = function (request) {
      return call('adobe_directory_access', {
        method: 'check',
        args: request === undefined ? {} : request
      });
    };
    o.getPath = function (request) {
      return call('adobe_directory_access', { method: 'getPath', args: request });
    };
    o.isAfterEffectsRunning = function () {
      return call('adobe_directory_access', { method: 'isAfterEffectsRunning', args: {} });
    };
    o.migrateLegacyAeft = function () {
      return call('adobe_directory_access', { method: 'migrateLegacyAeft', args: {} });
    };
    return o;
  }
  var adobe = directoryAccess();
  app.adobeDirectoryAccess = strict('adobeDirectoryAccess', adobe);
  var cep = directoryAccess();
  [
    ['beginExtensionInstall', 'begin'],
    ['commitExtensionInstall', 'commit'],
    ['abortExtensionInstall', 'abort'],
    ['resetExtensionInstall', 'reset']
  ].forEach(function (row) {
    cep[row[0]] = function (request) {
      return call('cep_extension_install', { method: row[1], request: request });
    };
  });
  app.cepDirectoryAccess = Object.freeze(cep);

  var resourceFiles = {};
  [
    'beginResourceInstall',
    'commitResourceInstall',
    'abortResourceInstall',
    'resolveResourcePath',
    'moveSfxLibraryEntry'
  ].forEach(function (method) {
    resourceFiles[method] = function (request) {
      return preload('zerkaResourceFiles', method, [request]);
    };
  });
  resourceFiles.openFolder = function (folderPath) {
    return preload('zerkaResourceFiles', 'openFolder', [folderPath]);
  };
  // The paste tool's helper check takes no arguments.
  resourceFiles.ensurePasterYtDlpExecutable = function () {
    return preload('zerkaResourceFiles', 'ensurePasterYtDlpExecutable', []);
  };
  app.zerkaResourceFiles = Object.freeze(resourceFiles);

  var resources = bindAll({}, [
    ['download', 'download', ['url', 'options'], { options: {} }],
    ['unzip', 'unzip', ['filePath', 'unzipPath']],
    ['prepareRuntimeResources', 'prepare_runtime_resources'],
    ['reportRuntimeResourceProgress', 'report_runtime_resource_progress', ['progress']],
    [
      'completeRuntimeResourcePreparation',
      'complete_runtime_resource_preparation',
      ['restartRequired'],
      { restartRequired: [] }
    ],
    ['getRuntimeResourceSnapshot', 'get_runtime_resource_snapshot'],
    ['getRuntimeResourceRestartRequirement', 'get_runtime_resource_restart_requirement'],
    ['retryRuntimeResourcePreparation', 'retry_runtime_resource_preparation'],
    ['dismissRuntimeResourceSplash', 'dismiss_runtime_resource_splash'],
    ['minimizeRuntimeResourceSplash', 'minimize_runtime_resource_splash'],
    ['restartAdobeHostAfterUpdate', 'restart_after_update', ['host']]
  ]);
  resources.onRuntimeResourceProgress = subscriber('resources:runtime-progress');
  resources.onRuntimeRestartRequired = subscriber('resources:restart-required', function (p) {
    return p && p.hosts !== undefined ? p.hosts : [];
  });
  app.resources = strict('resources', resources);
  app.appResource = strict('appResource', {
    onAppResourceUpdated: subscriber('electron:app-resource-updated')
  });

  // ---- migration, item cache ----

  app.migration = Object.freeze(
    bindAll({}, [
      ['consumePosthogDistinctId', 'migration_setup_consume_posthog_distinct_id'],
      ['finishSetup', 'migration_setup_finish'],
      ['getAccessibilityStatus', 'migration_setup_get_accessibility_status'],
      ['getPosthogDistinctId', 'migration_setup_get_posthog_distinct_id'],
      ['getSetupState', 'migration_setup_get_state'],
      ['installElectronRollback', 'migration_setup_install_electron_rollback'],
      ['openAccessibilitySettings', 'migration_setup_open_accessibility_settings'],
      ['openDevSetup', 'dev_open_setup_preview', null, null, { setup: 'migration-setup' }],
      ['requestDevHandover', 'migration_trigger_dev_electron_handover', ['request']],
      ['requestElectronRollback', 'migration_setup_request_electron_rollback'],
      ['runSetupStep', 'migration_setup_run_step', ['step']]
    ])
  );

  var documentToken = crypto.randomUUID();
  var lease = null;
  var cache = bindAll({}, [
    ['bind', 'zerka_resources_cache_bind', ['request']],
    ['delete', 'zerka_resources_cache_delete', ['request']],
    ['get', 'zerka_resources_cache_get', ['request']],
    ['put', 'zerka_resources_cache_put', ['request', 'payload']],
    ['revoke', 'zerka_resources_cache_revoke', ['request']]
  ]);
  cache.claim = function () {
    if (!lease) {
      lease = call('zerka_resources_cache_document_ready', {
        request: { documentToken: documentToken }
      });
      var asked = lease;
      asked.catch(function () {
        if (lease === asked) lease = null;
      });
    }
    return lease.then(function (request) {
      return call('zerka_resources_cache_claim', { request: request });
    });
  };
  app.zerkaResourcesCache = Object.freeze(cache);

  // ---- ring, docked icon, external app, navigation ----

  app.ringTriggers = strict(
    'ringTriggers',
    bindAll({}, [
      ['openForAssignment', 'ring_open_for_assignment', ['assignment']],
      [
        'setMiddleClickEnabled',
        'ring_set_trigger_enabled',
        ['enabled'],
        null,
        { trigger: 'middle-click' }
      ],
      [
        'setCmdRightClickEnabled',
        'ring_set_trigger_enabled',
        ['enabled'],
        null,
        { trigger: 'cmd-right-click' }
      ]
    ])
  );
  app.dockedIcon = bindAll(plain('dockedIcon'), [
    ['beginNest', 'docked_icon_begin_nest', ['bounds']],
    ['finishNest', 'docked_icon_finish_nest', ['generation']],
    ['beginRestore', 'docked_icon_begin_restore'],
    ['finishRestore', 'docked_icon_finish_restore', ['generation']]
  ]);

  var externalApp = plain('externalApp');
  externalApp.onOpenZerkaPanelRequest = function (callback) {
    return subscribe('externalApp:onOpenZerkaPanelRequest', function (payload) {
      var id = payload && typeof payload === 'object' ? payload.requestId : undefined;
      var outcome;
      try {
        outcome = Promise.resolve(callback(payload));
      } catch (e) {
        return;
      }
      outcome.then(
        function () {
          if (id !== undefined)
            call('external_app_respond', { requestId: id, success: true, error: null }).catch(
              function () {}
            );
        },
        function (error) {
          if (id !== undefined)
            call('external_app_respond', {
              requestId: id,
              success: false,
              error: message(error)
            }).catch(function () {});
        }
      );
    });
  };
  app.externalApp = externalApp;

  var navigation = bindAll({}, [
    ['markRingHandoffReady', 'navigation_mark_ring_handoff_ready'],
    ['reportRingReadiness', 'navigation_report_ring_readiness', ['payload']]
  ]);
  navigation.onNavigateToZerka = subscriber('navigation:onNavigateToZerka');
  navigation.onNavigateToUrl = subscriber('navigation:onNavigateToUrl');
  app.navigation = strict('navigation', navigation);

  // ---- the namespaces the page may already have ----

  conditional('fs', function () {
    return strict('fs', {
      readFileSync: function (filePath, options) {
        var args = options === undefined ? [filePath] : [filePath, options];
        var encoding =
          typeof options === 'string'
            ? options
            : options && typeof options === 'object'
              ? options.encoding
              : undefined;
        return preload('fs', 'readFileSync', args).then(function (answer) {
          if (encoding !== undefined && encoding !== null) return answer;
          if (
            !answer ||
            typeof answer !== 'object' ||
            answer.encoding !== 'base64' ||
            typeof answer.data !== 'string'
          ) {
            throw new Error('Vessa binary file response is invalid');
          }
          var text = atob(answer.data);
          var bytes = new Uint8Array(text.length);
          for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
          return bytes;
        });
      }
    });
  });
  conditional('childProcess', function () {
    return strict('childProcess', {
      exec: function (command) {
        var query =
          command === 'ps -ax -o command=' ||
          (typeof command === 'string' && command.indexOf('tasklist /FI "IMAGENAME eq ') === 0);
        return call(query ? 'query' : 'legacy_exec', { command: command });
      }
    });
  });
  conditional('hostServer', function () {
    return strict('hostServer', {
      isHostConnected: command('host_is_connected', ['host']),
      request: function (routeName, args) {
        var id = requestId();
        var pending = call('host_server_request', {
          requestId: id,
          routeName: routeName,
          args: args === undefined ? {} : args
        });
        return Promise.resolve({ requestId: id, promise: pending });
      },
      onReconnectRequested: subscriber('electron:reconnect-host-server-requested'),
      onConnected: subscriber('host-server:connected'),
      onDisconnected: subscriber('host-server:disconnected')
    });
  });
  conditional('storage', function () {
    return strict('storage', {
      getStorage: function () {
        return preload('storage', 'getStorage', toArray(arguments)).then(function (v) {
          return v === null ? undefined : v;
        });
      },
      setStorage: function () {
        return preload('storage', 'setStorage', toArray(arguments));
      },
      getAllStorage: function () {
        return preload('storage', 'getAllStorage', toArray(arguments));
      }
    });
  });
  conditional('config', function () {
    return strict(
      'config',
      bindAll({}, [
        ['changeAutoLaunchState', 'config_change_auto_launch', ['state']],
        ['getAutoLaunchStatus', 'config_get_auto_launch_status']
      ])
    );
  });
  conditional('globalShortcut', function () {
    return strict(
      'globalShortcut',
      bindAll({}, [
        ['registerGlobalShortcut', 'global_shortcut_register', ['event']],
        ['unregisterAllGlobalShortcuts', 'global_shortcut_unregister_all'],
        ['getCurrentGlobalShortcut', 'global_shortcut_get_current']
      ])
    );
  });
  conditional('notification', function () {
    var o = bindAll({}, [
      ['send', 'notification_send', ['payload']],
      ['clear', 'notification_clear']
    ]);
    o.onReceive = subscriber('notification:onReceive');
    o.onClear = subscriber('notification:onClear');
    return strict('notification', o);
  });
  conditional('systemNotification', function () {
    var o = bindAll({}, [['show', 'system_notification_show', ['options']]]);
    o.onClickNavigate = subscriber('systemNotification:onClickNavigate');
    return strict('systemNotification', o);
  });
  conditional('onboarding', function () {
    return strict(
      'onboarding',
      bindAll({}, [
        ['complete', 'onboarding_complete'],
        ['completeAndOpenRing', 'onboarding_complete_and_open_ring'],
        ['pingFront', 'onboarding_ping_front'],
        ['redirectToFront', 'onboarding_redirect_to_front']
      ])
    );
  });
  conditional('announcement', function () {
    return strict(
      'announcement',
      bindAll({}, [
        ['close', 'announcement_close'],
        ['completeAndOpenRing', 'announcement_complete_and_open_ring']
      ])
    );
  });
  conditional('questUnlock', function () {
    return strict('questUnlock', bindAll({}, [['show', 'quest_unlock_show', ['celebrationId']]]));
  });
  conditional('quests', function () {
    return strict('quests', bindAll({}, [['report', 'report', ['name']]]));
  });
  conditional('updater', function () {
    return strict(
      'updater',
      bindAll({}, [
        ['getInfos', 'updater_get_infos'],
        ['checkForUpdates', 'updater_check'],
        ['getChannels', 'updater_get_release_channel'],
        ['setChannels', 'updater_set_release_channel', ['channels']],
        ['quitAndInstall', 'updater_quit_and_install'],
        ['restart', 'app_relaunch']
      ])
    );
  });
  conditional('logger', function () {
    var o = {
      logHeader: '[Kestro]',
      infoHeader: '[Kestro] INFO',
      warnHeader: '[Kestro] WARN',
      errorHeader: '[Kestro] ERROR',
      initLogger: function (logFilePath) {
        return preload('logger', 'initLogger', [logFilePath]);
      },
      waitForLoggerDrain: function () {
        return preload('logger', 'waitForLoggerDrain', []);
      },
      logFunction: function (defaultFunction, logFunction) {
        return function () {
          var args = toArray(arguments);
          var result = defaultFunction.apply(this, args);
          try {
            var pending = logFunction.apply(this, args);
            if (pending && typeof pending.catch === 'function') pending.catch(function () {});
          } catch (e) {
            /* the page's own logger must not break its caller */
          }
          return result;
        };
      }
    };
    ['log', 'info', 'warn', 'error'].forEach(function (level) {
      o[level] = function () {
        return preload('logger', level, toArray(arguments));
      };
    });
    return strict('logger', o);
  });

  // ---- coordinators: hot keys, item displays, compute ----

  var IS_MAC = /mac/i.test(
    (typeof navigator !== 'undefined' && (navigator.userAgent || navigator.platform)) || ''
  );
  var MODIFIER_CODES = {
    AltLeft: 1,
    AltRight: 1,
    ControlLeft: 1,
    ControlRight: 1,
    MetaLeft: 1,
    MetaRight: 1,
    ShiftLeft: 1,
    ShiftRight: 1
  };
  var NAVIGATION = {
    ArrowDown: 'Down',
    ArrowLeft: 'Left',
    ArrowRight: 'Right',
    ArrowUp: 'Up',
    NumpadEnter: 'Enter',
    Backspace: 'Backspace',
    Delete: 'Delete',
    End: 'End',
    Enter: 'Enter',
    Escape: 'Escape',
    Home: 'Home',
    Insert: 'Insert',
    PageDown: 'PageDown',
    PageUp: 'PageUp',
    Space: 'Space',
    Tab: 'Tab'
  };
  var PUNCTUATION = {
    Backquote: '`',
    Backslash: '\\',
    BracketLeft: '[',
    BracketRight: ']',
    Comma: ',',
    Equal: '=',
    Minus: '-',
    Period: '.',
    Quote: "'",
    Semicolon: ';',
    Slash: '/'
  };
  var NUMPAD = {
    NumpadAdd: 'Plus',
    NumpadDecimal: '.',
    NumpadDivide: '/',
    NumpadMultiply: '*',
    NumpadSubtract: '-'
  };

  function baseKey(code, key) {
    if (!code || MODIFIER_CODES[code]) return null;
    if (typeof key === 'string' && /^[a-zA-Z]$/.test(key)) return key.toUpperCase();
    var m;
    if ((m = /^Key([A-Z])$/.exec(code))) return m[1];
    if ((m = /^Digit([0-9])$/.exec(code))) return m[1];
    if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code;
    if (NAVIGATION[code]) return NAVIGATION[code];
    if (PUNCTUATION[code]) return PUNCTUATION[code];
    if ((m = /^Numpad([0-9])$/.exec(code))) return m[1];
    if (NUMPAD[code]) return NUMPAD[code];
    return code;
  }
  function keyLabel(name) {
    switch (name) {
      case 'Alt':
        return IS_MAC ? '\u2325' : 'Alt';
      case 'Backspace':
        return '\u232b';
      case 'CmdOrCtrl':
      case 'CommandOrControl':
        return IS_MAC ? '\u2318' : 'Ctrl';
      case 'Control':
      case 'Ctrl':
        return IS_MAC ? '\u2303' : 'Ctrl';
      case 'Delete':
        return '\u2326';
      case 'Down':
        return '\u2193';
      case 'Enter':
        return '\u21b5';
      case 'Esc':
      case 'Escape':
        return '\u238b';
      case 'Left':
        return '\u2190';
      case 'Meta':
        return IS_MAC ? '\u2318' : 'Win';
      case 'Plus':
        return '+';
      case 'Right':
        return '\u2192';
      case 'Shift':
        return '\u21e7';
      case 'Space':
        return '\u2423';
      case 'Tab':
        return '\u21e5';
      case 'Up':
        return '\u2191';
      default:
        return name;
    }
  }
  var ALIASES = {
    command: 'cmd',
    control: 'ctrl',
    escape: 'esc',
    option: 'alt',
    return: 'enter',
    super: 'meta'
  };
  function comparable(name) {
    var n = String(name).toLowerCase();
    var m = /^num([0-9])$/.exec(n);
    if (m) n = m[1];
    if (n === 'cmdorctrl' || n === 'commandorcontrol') return IS_MAC ? 'cmd' : 'ctrl';
    return ALIASES[n] || n;
  }
  function hotKeyEvent(event) {
    var base = baseKey(event.code, event.key);
    if (base === null) return null;
    var names = [];
    if (event.metaKey) names.push('CmdOrCtrl');
    if (event.ctrlKey) names.push('Ctrl');
    if (event.altKey) names.push('Alt');
    if (event.shiftKey) names.push('Shift');
    names.push(base === '+' ? 'Plus' : base.trim() === '' ? 'Space' : base);
    var labels = names.map(keyLabel);
    return {
      accelerator: names,
      acceleratorStr: names.join('+'),
      label: labels.join('+'),
      labelParts: labels,
      modifiers: {
        alt: !!event.altKey,
        ctrl: !!event.ctrlKey,
        meta: !!event.metaKey,
        shift: !!event.shiftKey
      }
    };
  }
  function matches(accelerator, pressed) {
    if (!Array.isArray(accelerator)) return false;
    if (accelerator.indexOf('*') !== -1) return true;
    var held = pressed.map(comparable);
    return accelerator.every(function (name) {
      return held.indexOf(comparable(name)) !== -1;
    });
  }
  function hotKeyTrigger(accelerator) {
    var list = Array.isArray(accelerator) ? accelerator : [];
    var text = list.join('+').toLowerCase().trim();
    var labels = list.map(keyLabel);
    return {
      accelerator: accelerator,
      acceleratorStr: text,
      label: labels.join(' + '),
      labelParts: labels,
      modifiers: {
        alt: text.indexOf('alt') !== -1,
        ctrl: text.indexOf('ctrl') !== -1,
        meta: text.indexOf('meta') !== -1,
        shift: text.indexOf('shift') !== -1
      }
    };
  }
  var hotKeyTable = new Map();
  window.addEventListener(
    'keydown',
    function (event) {
      if (event.repeat) return;
      var pressed = hotKeyEvent(event);
      if (!pressed) return;
      var hits = [];
      hotKeyTable.forEach(function (hotKey) {
        if (matches(hotKey.accelerator, pressed.accelerator)) hits.push(hotKey);
      });
      if (hits.length === 0) return;
      event.preventDefault();
      hits.forEach(function (hotKey) {
        try {
          if (typeof hotKey.handler === 'function') hotKey.handler(pressed);
        } catch (e) {
          console.error(e);
        }
      });
    },
    true
  );
  conditional('hotKeys', function () {
    return strict('hotKeys', {
      subscribe: function (hotKey) {
        var actionId = crypto.randomUUID();
        var unlisten = subscribe('hotKeys:action:' + actionId, function (payload) {
          if (hotKey && typeof hotKey.handler === 'function') hotKey.handler(payload);
        });
        hotKeyTable.set(actionId, hotKey);
        var h = hotKey || {};
        call('hotkeys_subscribe', {
          actionId: actionId,
          payload: {
            accelerator: h.accelerator,
            color: h.color,
            label: h.label,
            priority: h.priority,
            trigger: hotKeyTrigger(h.accelerator)
          }
        }).catch(function () {});
        return function () {
          hotKeyTable.delete(actionId);
          unlisten();
          call('hotkeys_remove', { actionId: actionId }).catch(function () {});
        };
      },
      clear: function () {
        hotKeyTable.clear();
        return call('hotkeys_clear');
      },
      resendFooter: function () {
        return call('hotkeys_resend');
      },
      subscribeToFooterUpdates: subscriber('hotKeys:subscribeToFooterUpdates'),
      trigger: function (actionId) {
        return call('hotkeys_trigger', { actionId: actionId });
      }
    });
  });

  // Forwarded item displays: each delivery reaches the page's callback once and is acknowledged.
  var display = {
    registration: null,
    generation: 0,
    replayReady: false,
    installing: null,
    deliveryChain: Promise.resolve(),
    claimChain: Promise.resolve(),
    blocked: false,
    refreshBeforeReplay: false,
    completed: new Set(),
    scheduled: new Set()
  };
  function onDelivery(job) {
    display.deliveryChain = display.deliveryChain.then(job).catch(function () {});
  }
  function pauseDeliveries(generation) {
    if (display.blocked) return;
    display.blocked = true;
    onDelivery(function () {
      display.blocked = false;
      if (display.registration && display.registration.generation !== generation) claimDisplays();
    });
  }
  function scheduleEnvelope(envelope) {
    if (
      display.blocked ||
      !envelope ||
      typeof envelope.deliveryId !== 'string' ||
      typeof envelope.zerkaId !== 'string'
    )
      return;
    var id = envelope.deliveryId;
    if (display.scheduled.has(id)) return;
    display.scheduled.add(id);
    var noted = display.registration ? display.registration.generation : display.generation;
    var ackOnly = display.completed.has(id);
    onDelivery(function () {
      if (display.blocked) {
        display.scheduled.delete(id);
        return;
      }
      var ack = function (generation) {
        return call('external_app_ack_display_zerka', { deliveryId: id }).then(
          function () {
            display.scheduled.delete(id);
            display.completed.delete(id);
          },
          function () {
            display.scheduled.delete(id);
            pauseDeliveries(generation);
          }
        );
      };
      if (ackOnly) return ack(noted);
      var registration = display.registration;
      if (!registration) {
        display.scheduled.delete(id);
        pauseDeliveries(noted);
        return;
      }
      var data = { zerkaId: envelope.zerkaId };
      if (typeof envelope.instantActionId === 'string')
        data.instantActionId = envelope.instantActionId;
      var context = { mode: envelope.origin === 'startup' ? 'start' : 'navigation' };
      return Promise.resolve()
        .then(function () {
          return registration.callback(data, context);
        })
        .then(
          function () {
            display.completed.add(id);
            return ack(registration.generation);
          },
          function () {
            display.scheduled.delete(id);
            pauseDeliveries(registration.generation);
          }
        );
    });
  }
  function claimDisplays() {
    var run = display.claimChain.then(function () {
      if (!display.registration) return;
      return call('external_app_claim_display_zerkas').then(
        function (envelopes) {
          if (!Array.isArray(envelopes)) return;
          var pendingIds = new Set(
            envelopes.map(function (e) {
              return e && e.deliveryId;
            })
          );
          display.completed.forEach(function (id) {
            if (!pendingIds.has(id)) display.completed.delete(id);
          });
          envelopes.forEach(scheduleEnvelope);
        },
        function () {}
      );
    });
    display.claimChain = run.catch(function () {});
    return run;
  }
  function installDisplayListener() {
    if (display.installing || !events || typeof events.listen !== 'function') return;
    var installing = Promise.resolve()
      .then(function () {
        return events.listen('externalApp:onDisplayZerka', function () {
          if (!display.registration) return;
          if (!display.replayReady) {
            display.refreshBeforeReplay = true;
            return;
          }
          claimDisplays();
        });
      })
      .then(function () {
        return claimDisplays();
      })
      .then(function () {
        display.replayReady = true;
        if (display.refreshBeforeReplay) {
          display.refreshBeforeReplay = false;
          return claimDisplays();
        }
      })
      .catch(function () {
        display.installing = null;
        display.replayReady = false;
      });
    display.installing = installing;
  }
  externalApp.onDisplayZerka = function (callback) {
    if (typeof callback !== 'function') throw new TypeError('onDisplayZerka requires a callback');
    var replaced = display.registration !== null;
    display.generation += 1;
    var registration = { callback: callback, generation: display.generation };
    display.registration = registration;
    installDisplayListener();
    if (display.replayReady) claimDisplays();
    else if (replaced) display.refreshBeforeReplay = true;
    return function () {
      if (display.registration === registration) display.registration = null;
    };
  };

  // Compute requests.
  var REASONS = [
    'navigation',
    'user_cancelled',
    'component_unmount',
    'superseded',
    'timeout',
    'host_disconnected',
    'app_shutdown',
    'router_shutdown',
    'forced_stop',
    'legacy_unknown'
  ];
  function boundedReason(reason) {
    return REASONS.indexOf(reason) !== -1 ? reason : 'legacy_unknown';
  }
  var ALL_BOUNDARIES = [
    'task',
    'host-manager',
    'executor-sidecar',
    'compute-router',
    'vessa-service-ipc'
  ];
  var REGISTRY = {
    'task-validation-failed': ['task', 'validation', 'failed', ['task']],
    'task-output-invalid': ['task', 'validation', 'failed', ['task']],
    'task-execution-failed': ['task', 'unexpected', 'failed', ['task']],
    'host-not-connected': ['host', 'host-unavailable', 'failed', ['task', 'host-manager']],
    'manager-unavailable': ['host', 'manager-unavailable', 'failed', ['task', 'host-manager']],
    'manager-request-failed': ['host', 'unexpected', 'failed', ['task', 'host-manager']],
    MANAGER_CONNECTION_LOST: ['transport', 'ipc-connection-lost', 'failed', ['host-manager']],
    'transport-disconnected': ['transport', 'transport-interrupted', 'failed', ALL_BOUNDARIES],
    'transport-timeout': [
      'transport',
      'timeout',
      'failed',
      ['task', 'host-manager', 'compute-router', 'vessa-service-ipc']
    ],
    'request-cancelled': ['cancellation', 'cancellation', 'cancelled', ALL_BOUNDARIES],
    'sidecar-start-rejected': [
      'infrastructure',
      'sidecar-rejected',
      'failed',
      ['executor-sidecar', 'compute-router']
    ],
    'sidecar-exited': [
      'infrastructure',
      'sidecar-exited',
      'failed',
      ['executor-sidecar', 'compute-router']
    ],
    'sidecar-forced-stop': [
      'cancellation',
      'cancellation',
      'cancelled',
      ['executor-sidecar', 'compute-router']
    ],
    'bundle-not-found': ['infrastructure', 'bundle-resolution', 'failed', ['compute-router']],
    'bundle-invalid': ['infrastructure', 'bundle-resolution', 'failed', ['compute-router']],
    'protocol-invalid': [
      'infrastructure',
      'protocol-invalid',
      'failed',
      ['executor-sidecar', 'compute-router', 'vessa-service-ipc']
    ],
    'router-shutdown': ['cancellation', 'cancellation', 'cancelled', ['compute-router']],
    'service-ipc-unavailable': [
      'transport',
      'transport-interrupted',
      'failed',
      ['vessa-service-ipc']
    ],
    unknown: ['unknown', 'unknown', 'failed', ALL_BOUNDARIES]
  };
  function isRecord(value) {
    return value !== null && typeof value === 'object' && !Array.isArray(value);
  }
  function exactKeys(value, required, optional) {
    var keys = Object.keys(value);
    return (
      required.every(function (k) {
        return keys.indexOf(k) !== -1;
      }) &&
      keys.every(function (k) {
        return required.indexOf(k) !== -1 || (optional || []).indexOf(k) !== -1;
      })
    );
  }
  function normalizeFailure(failure) {
    if (!isRecord(failure)) return null;
    if (
      !exactKeys(
        failure,
        [
          'schemaVersion',
          'kind',
          'errorCategory',
          'errorCode',
          'semanticOutcome',
          'failureBoundary'
        ],
        ['cancellationReason']
      )
    )
      return null;
    if (failure.schemaVersion !== 1 || typeof failure.errorCode !== 'string') return null;
    if (!Object.prototype.hasOwnProperty.call(REGISTRY, failure.errorCode)) return null;
    var entry = REGISTRY[failure.errorCode];
    if (
      failure.kind !== entry[0] ||
      failure.errorCategory !== entry[1] ||
      failure.semanticOutcome !== entry[2]
    )
      return null;
    if (entry[3].indexOf(failure.failureBoundary) === -1) return null;
    var hasReason = Object.prototype.hasOwnProperty.call(failure, 'cancellationReason');
    if (failure.semanticOutcome === 'cancelled') {
      if (!hasReason || REASONS.indexOf(failure.cancellationReason) === -1) return null;
    } else if (hasReason) {
      return null;
    }
    if (new TextEncoder().encode(JSON.stringify(failure)).length > 512) return null;
    var out = {
      schemaVersion: 1,
      kind: failure.kind,
      errorCategory: failure.errorCategory,
      errorCode: failure.errorCode,
      semanticOutcome: failure.semanticOutcome,
      failureBoundary: failure.failureBoundary
    };
    if (failure.semanticOutcome === 'cancelled')
      out.cancellationReason = failure.cancellationReason;
    return out;
  }
  function protocolError() {
    return {
      schemaVersion: 1,
      kind: 'protocol',
      failure: {
        schemaVersion: 1,
        kind: 'infrastructure',
        errorCategory: 'protocol-invalid',
        errorCode: 'protocol-invalid',
        semanticOutcome: 'failed',
        failureBoundary: 'vessa-service-ipc'
      }
    };
  }
  function normalizeServiceError(value) {
    if (!isRecord(value) || !exactKeys(value, ['schemaVersion', 'kind', 'failure']))
      return protocolError();
    if (
      value.schemaVersion !== 1 ||
      ['compute', 'transport', 'protocol'].indexOf(value.kind) === -1
    )
      return protocolError();
    var failure = normalizeFailure(value.failure);
    if (!failure) return protocolError();
    if (value.kind === 'transport' && failure.kind !== 'transport') return protocolError();
    if (value.kind === 'protocol' && failure.errorCode !== 'protocol-invalid')
      return protocolError();
    return { schemaVersion: 1, kind: value.kind, failure: failure };
  }
  function cancelledError(reason) {
    return {
      schemaVersion: 1,
      kind: 'compute',
      failure: {
        schemaVersion: 1,
        kind: 'cancellation',
        errorCategory: 'cancellation',
        errorCode: 'request-cancelled',
        semanticOutcome: 'cancelled',
        failureBoundary: 'vessa-service-ipc',
        cancellationReason: boundedReason(reason)
      }
    };
  }
  function text(value) {
    return typeof value === 'string' && value.trim() !== '';
  }
  function validDomain(domain) {
    return isRecord(domain) && text(domain.scope) && text(domain.target) && text(domain.slug)
      ? domain
      : null;
  }
  var computePending = new Map();
  var computeMeta = new Map();
  var requestByTask = new Map();
  function activeTasks(answer) {
    if (!Array.isArray(answer)) return [];
    var list = [];
    answer.forEach(function (record) {
      if (!isRecord(record) || !text(record.requestId) || !text(record.taskId)) return;
      if (record.status !== 'waiting' && record.status !== 'running') return;
      var meta = computeMeta.get(record.requestId);
      var domain = validDomain(record.domain) || (meta && meta.domain) || null;
      var requestedAt =
        typeof record.requestedAt === 'number' && isFinite(record.requestedAt)
          ? record.requestedAt
          : meta
            ? meta.requestedAt
            : undefined;
      if (!domain || requestedAt === undefined) return;
      if (meta) meta.taskId = record.taskId;
      requestByTask.set(record.taskId, record.requestId);
      var entry = {
        requestId: record.requestId,
        taskId: record.taskId,
        status: record.status,
        domain: domain,
        requestedAt: requestedAt
      };
      if (typeof record.startedAt === 'number' && isFinite(record.startedAt))
        entry.startedAt = record.startedAt;
      list.push(entry);
    });
    return list.slice(-50);
  }
  function computeRequest(event, args) {
    if (args === undefined) args = {};
    var id = requestId();
    var cancel;
    var cancelled = new Promise(function (resolve, reject) {
      cancel = function (reason) {
        reject(cancelledError(reason));
      };
    });
    var domain = event === 'startTask' && isRecord(args) ? validDomain(args.domain) : null;
    if (domain) computeMeta.set(id, { domain: domain, requestedAt: Date.now() });
    var native;
    if (
      MODE === 'onboarding' &&
      event === 'startTask' &&
      domain &&
      domain.scope === 'shared' &&
      domain.slug === 'get-manager-version' &&
      (domain.target === 'ppro' || domain.target === 'aeft')
    ) {
      native = call('host_setup_manager_version', {
        requestId: id,
        host: domain.target,
        task: args
      });
    } else {
      native = call('compute_request', { requestId: id, event: event, args: args });
    }
    if (event === 'startTask')
      native = native.catch(function (error) {
        throw normalizeServiceError(error);
      });
    if (event === 'getTasks') native = native.then(activeTasks);
    var promise = Promise.race([native, cancelled]);
    computePending.set(id, cancel);
    var cleanup = function () {
      computePending.delete(id);
      if (event === 'startTask') {
        var meta = computeMeta.get(id);
        if (meta && meta.taskId !== undefined) requestByTask.delete(meta.taskId);
        computeMeta.delete(id);
      }
    };
    promise.then(cleanup, cleanup);
    return Promise.resolve({ requestId: id, promise: promise });
  }
  conditional('compute', function () {
    return strict('compute', {
      startTask: function (task) {
        return computeRequest('startTask', task);
      },
      getTasks: function () {
        return computeRequest('getTasks');
      },
      getTaskProgress: function (id) {
        return computeRequest('getProgress', { requestId: id });
      },
      sendStats: function (payload) {
        return computeRequest('sendStats', payload);
      },
      killTasks: function (requestIds, reason) {
        var ids = (Array.isArray(requestIds) ? requestIds : []).map(function (id) {
          return requestByTask.has(id) ? requestByTask.get(id) : id;
        });
        return computeRequest('killTasks', {
          requestIds: ids,
          cancellationReason: boundedReason(reason === undefined ? 'user_cancelled' : reason)
        });
      },
      killAllTasks: function (reason) {
        return computeRequest('killAllTasks', {
          cancellationReason: boundedReason(reason === undefined ? 'navigation' : reason)
        });
      },
      abortRequest: function (id, reason) {
        var bounded = boundedReason(reason === undefined ? 'user_cancelled' : reason);
        var cancel = computePending.get(id);
        if (cancel) cancel(bounded);
        if (typeof id === 'string') {
          call('compute_request', {
            requestId: requestId(),
            event: 'killTasks',
            args: { requestIds: [id], cancellationReason: bounded }
          }).catch(function () {});
        }
      },
      abortAllRequests: function (reason) {
        var bounded = boundedReason(reason === undefined ? 'navigation' : reason);
        computePending.forEach(function (cancel) {
          cancel(bounded);
        });
        computePending.clear();
        computeMeta.clear();
        requestByTask.clear();
        call('compute_request', {
          requestId: requestId(),
          event: 'killAllTasks',
          args: { cancellationReason: bounded }
        }).catch(function () {});
      },
      inspectTask: command('compute_inspect_task', ['request']),
      onReconnectRequested: subscriber('electron:reconnect-compute-requested')
    });
  });

  // ---- the rest of the preload object ----

  conditional('ffmpegSetup', function () {
    return strict('ffmpegSetup', {});
  });
  conditional('file', function () {
    return strict('file', {});
  });
  conditional('https', function () {
    return strict('https', {});
  });
  conditional('os', function () {
    return strict('os', {});
  });
  conditional('path', function () {
    return strict('path', {});
  });

  var ringStorage = plain('ringStorage');
  ringStorage.inspectCells = function () {
    return preload('storage', 'getStorage', ['kestroStore', 'ring.cells']).then(function (value) {
      if (value === null || value === undefined) return { status: 'missing' };
      if (typeof value !== 'string') return { status: 'valid', value: value };
      try {
        return { status: 'valid', value: JSON.parse(value) };
      } catch (e) {
        return { status: 'invalid_json' };
      }
    });
  };
  app.ringStorage = ringStorage;

  app.customConfig = Object.freeze(
    bindAll({}, [
      ['get', 'local_custom_config_get'],
      ['getState', 'local_custom_config_get_state'],
      ['getEffectiveResources', 'local_custom_config_get_effective_resources'],
      ['prepareFrontProxy', 'local_custom_config_prepare_front_proxy', ['zerkaId', 'baseUrl']],
      ['probe', 'local_custom_config_probe', ['candidate']],
      ['remove', 'local_custom_config_remove'],
      ['save', 'local_custom_config_save', ['candidate']],
      ['validate', 'local_custom_config_validate', ['candidate']]
    ])
  );

  app.goKestroCommandList = function () {
    return app.electron.getSharedVariables().then(function (variables) {
      return app.electron.navigate(variables && variables.FRONT_URL);
    });
  };
  app.markCommandComplete = function (timeoutMs) {
    var wait =
      typeof timeoutMs === 'number' && timeoutMs > 0 ? delay(timeoutMs) : Promise.resolve();
    return wait
      .then(function () {
        return app.electron.toggleShowHide('hide');
      })
      .then(function () {
        return app.goKestroCommandList();
      });
  };

  window.__app_preload__ = app;
  window.__kestroVessaPreloadReady__ = true;
})();
