// The console: lists the back end's commands, calls one with JSON arguments
// (or a picked file as raw body), shows the reply, channel messages and
// page events. It tells the shell when it is ready and follows the
// desktop's light or dark appearance.
import { invoke, Channel, listen, available } from '/assets/quill.js';

// name, S (main thread) or A (task), and the argument keys: key:type with
// s text, b Boolean, n integer, l list of texts, j JSON value, r record,
// c channel; a leading ? marks an optional key; "raw" is a raw body and
// h:x-... a header.
export const COMMANDS = [
  ['set_native_theme', 'S', 'dark:b'], ['close_splashscreen', 'S', ''], ['take_opened_files', 'S', ''],
  ['biometric_available', 'A', ''], ['biometric_authenticate', 'A', 'reason:s'],
  ['privacy_cover_set', 'A', 'enabled:b'], ['vault_password_resolve', 'A', 'fresh:s'],
  ['allow_media_file', 'S', 'path:s'], ['folder_sync_granted', 'S', 'path:s'],
  ['ai_read_file', 'A', 'path:s ?locale:s'], ['publish_write_beside', 'A', 'raw h:x-video h:x-name'],
  ['disk_free_bytes', 'S', 'path:s'], ['install_token', 'S', 'candidate:s'],
  ['stream_reply', 'S', 'raw h:x-stream-id h:x-stream-status h:x-stream-content-type h:x-stream-content-range'],
  ['folder_sync_list', 'A', 'root:s prefixes:l'], ['folder_sync_migrate_copy', 'A', 'request:r onProgress:c'],
  ['folder_sync_migrate_commit', 'A', 'projectId:s'], ['folder_sync_migrate_rollback', 'A', 'projectId:s'],
  ['folder_sync_migrations_pending', 'A', ''], ['blender_info', 'A', ''], ['blender_convert', 'A', 'raw h:x-source'],
  ['blender_open', 'A', 'raw'], ['round_trip_available', 'S', ''], ['round_trip_find_apps', 'A', 'patterns:j'],
  ['round_trip_check_app', 'S', 'path:s'], ['round_trip_pick_app', 'A', 'title:s'],
  ['round_trip_begin', 'A', 'raw h:x-name'], ['round_trip_open', 'A', '?appPath:s file:s launch:s'],
  ['round_trip_scan', 'S', 'dir:s'], ['round_trip_read', 'A', 'path:s'], ['round_trip_end', 'S', 'dir:s'],
  ['python_scan', 'A', ''], ['python_add', 'A', 'title:s'], ['python_remove', 'A', 'path:s'],
  ['tirn_python_decide', 'A', 'interpreter:s run:s request:j'], ['tirn_python_stop', 'A', ''],
  ['python_model_info', 'S', 'model:s'], ['python_model_download', 'A', 'model:s ?hfToken:s onEvent:c'],
  ['python_model_cancel_download', 'S', 'model:s'], ['python_model_delete', 'S', 'model:s'],
  ['python_job_run', 'A', 'raw'], ['python_job_cancel', 'S', 'token:n'],
  ['local_ai_hardware', 'A', ''], ['local_ai_model_info', 'A', 'file:s'], ['local_ai_status', 'S', ''],
  ['local_ai_unload', 'A', ''], ['local_ai_generate', 'S', 'request:r onEvent:c'],
  ['local_ai_cancel_generate', 'S', 'genId:n'], ['local_ai_decide', 'A', 'request:r'],
  ['local_ai_tirn_prepare', 'A', 'sourceFile:s modelFile:s headFile:s'],
  ['local_ai_tirn_ready', 'S', 'modelFile:s headFile:s'], ['local_ai_pool_start', 'A', 'request:r'],
  ['local_ai_pool_status', 'S', ''], ['local_ai_pool_stop', 'A', ''], ['local_ai_pool_serve', 'A', 'bind:s'],
  ['local_ai_pool_serve_stop', 'A', ''], ['local_ai_pool_addresses', 'S', ''], ['local_ai_list_models', 'S', ''],
  ['local_ai_download_model', 'A', 'request:r onEvent:c'], ['local_ai_cancel_download', 'S', 'file:s'],
  ['local_ai_delete_model', 'A', 'file:s'], ['local_ai_pick_import_source', 'A', 'kind:s ?extensions:l'],
  ['local_ai_inspect_import', 'A', 'path:s ?all:b'], ['local_ai_import_model', 'A', 'request:r onEvent:c'],
  ['local_ai_remove_custom_model', 'S', 'runtime:s id:s'], ['local_ai_custom_download', 'A', 'request:r onEvent:c'],
  ['local_ai_custom_cancel', 'S', 'id:s'], ['local_ai_custom_status', 'S', 'id:s paths:l'],
  ['local_ai_custom_folder', 'S', 'id:s'], ['local_ai_set_memory_limits', 'S', 'enforced:b'],
  ['local_stt_transcribe', 'A', 'raw h:x-model h:x-language'],
  ['local_stt_download_file', 'A', 'model:s file:s url:s ?sha256:s ?custom:b ?token:s onEvent:c'],
  ['local_stt_model_ready', 'S', 'model:s'], ['local_stt_unload', 'A', ''], ['local_stt_delete_model', 'A', 'model:s'],
  ['local_tts_speak', 'A', 'request:r'],
  ['local_tts_download_file', 'A', 'model:s file:s url:s ?sha256:s ?custom:b ?token:s onEvent:c'],
  ['local_tts_model_ready', 'S', 'model:s'], ['local_tts_unload', 'A', ''], ['local_tts_delete_model', 'A', 'model:s'],
  ['mcp_server_info', 'S', ''], ['mcp_sessions', 'S', ''], ['mcp_server_start', 'A', ''], ['mcp_server_stop', 'S', ''],
  ['mcp_respond', 'S', 'id:s body:s'], ['plugin_bridge_info', 'S', ''], ['plugin_bridge_sessions', 'S', ''],
  ['plugin_bridge_start', 'A', ''], ['plugin_bridge_stop', 'S', ''], ['plugin_bridge_respond', 'S', 'id:s body:s'],
  ['plugin_bridge_emit', 'S', '?session:s body:s'], ['plugin_bridge_configure', 'S', 'chunks:b'],
  ['home_server_info', 'S', ''], ['home_server_start', 'A', '?port:n'], ['home_server_stop', 'S', ''],
  ['home_server_set_keep_awake', 'A', 'on:b'],
  ['local_image_generate', 'A', 'request:r'],
  ['local_image_download_file', 'A', 'model:s file:s url:s ?sha256:s onEvent:c'],
  ['local_image_model_ready', 'S', 'model:s'], ['local_image_unload', 'A', ''],
  ['local_image_delete_model', 'A', 'model:s'], ['local_ocr_recognize', 'A', 'request:r'],
  ['local_ocr_download_file', 'A', 'model:s file:s url:s ?sha256:s ?custom:b ?token:s onEvent:c'],
  ['local_ocr_model_ready', 'S', 'model:s'], ['local_ocr_unload', 'A', ''], ['local_ocr_delete_model', 'A', 'model:s'],
  ['local_mesh_supported', 'S', ''], ['local_mesh_model_ready', 'S', ''],
  ['local_mesh_download_file', 'A', 'file:s url:s ?sha256:s onEvent:c'],
  ['local_mesh_generate', 'A', 'raw h:x-resolution'], ['local_mesh_cancel', 'S', ''], ['local_mesh_unload', 'A', ''],
  ['local_mesh_delete_model', 'A', ''], ['local_media_supported', 'S', ''],
  ['local_media_download_file', 'A', 'model:s file:s url:s ?sha256:s ?custom:b ?token:s onEvent:c'],
  ['local_media_model_ready', 'S', 'model:s files:l'], ['local_media_word_lists', 'S', ''],
  ['local_media_download_word_list', 'A', 'file:s onEvent:c'], ['local_media_delete_model', 'S', 'model:s'],
  ['local_media_cancel', 'S', '?jobId:s'], ['local_media_generate', 'A', 'request:r onEvent:c ?jobId:s'],
  ['local_media_delete_files', 'S', 'model:s files:l'], ['local_media_mesh_generate', 'A', 'request:r onEvent:c ?jobId:s'],
  ['local_media_audio_generate', 'A', 'request:r onEvent:c ?jobId:s'], ['local_lora_train_supported', 'S', ''],
  ['local_lora_train_cancel', 'S', ''], ['local_lora_train', 'A', 'request:r onEvent:c'], ['local_lora_save', 'A', 'raw'],
];

// Events the back end sends to every page.
const EVENTS = ['deep-link://new-url', 'quillstream-range', 'python-job-progress', 'local-mesh-progress',
  'plugins://request', 'plugins://sessions', 'mcp://request', 'mcp://sessions'];

const $ = (id) => document.getElementById(id);
const blank = { s: '', b: false, n: 0, l: [], j: null, r: {} };
let chosen = null;

function template(spec) {
  const args = {};
  for (const part of spec.split(' ').filter(Boolean)) {
    if (part === 'raw' || part.startsWith('h:')) continue;
    const [key, type] = part.replace(/^\?/, '').split(':');
    if (type !== 'c') args[key] = part.startsWith('?') ? null : blank[type];
  }
  return args;
}

function channelKeys(spec) {
  return spec.split(' ').filter((p) => p.endsWith(':c')).map((p) => p.replace(/^\?/, '').split(':')[0]);
}

function show(value, failed) {
  const out = $('reply');
  out.className = failed ? 'failed' : '';
  if (value instanceof ArrayBuffer) out.textContent = `${value.byteLength} bytes`;
  else out.textContent = JSON.stringify(value, null, 2);
}

function log(list, text) {
  const li = document.createElement('li');
  li.textContent = text;
  $(list).append(li);
}

function choose(row, button) {
  chosen = row;
  document.querySelectorAll('#command-list button').forEach((b) => b.classList.toggle('chosen', b === button));
  $('command-name').textContent = row[0];
  $('command-kind').textContent = row[1] === 'S' ? 'runs on the main thread' : 'runs as a task';
  $('args').value = JSON.stringify(template(row[2]), null, 2);
}

function renderList() {
  const filter = $('filter').value.trim();
  const list = $('command-list');
  list.replaceChildren();
  for (const row of COMMANDS) {
    if (filter && !row[0].includes(filter)) continue;
    const li = document.createElement('li');
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = row[0];
    const kind = document.createElement('span');
    kind.className = 'kind';
    kind.textContent = row[1];
    b.append(kind);
    b.addEventListener('click', () => choose(row, b));
    li.append(b);
    list.append(li);
  }
}

async function run() {
  if (!chosen) return;
  $('channel-log').replaceChildren();
  try {
    const file = $('body').files[0];
    let args;
    if (file) {
      args = await file.arrayBuffer();
    } else {
      args = JSON.parse($('args').value || '{}');
      for (const key of channelKeys(chosen[2])) {
        args[key] = new Channel((m) => log('channel-log', JSON.stringify(m)));
      }
    }
    const headers = JSON.parse($('headers').value || '{}');
    show(await invoke(chosen[0], args, { headers }), false);
  } catch (e) {
    show(e instanceof Error ? e.message : e, true);
  }
}

async function followTheme() {
  const query = matchMedia('(prefers-color-scheme: dark)');
  const apply = () => invoke('set_native_theme', { dark: query.matches }).catch(() => {});
  query.addEventListener('change', apply);
  await apply();
}

async function start() {
  renderList();
  $('filter').addEventListener('input', renderList);
  $('run').addEventListener('click', run);
  if (!available()) {
    $('status').textContent = 'no back end in this page';
    return;
  }
  for (const name of EVENTS) await listen(name, (e) => log('event-log', `${e.event} ${JSON.stringify(e.payload)}`));
  await followTheme();
  await invoke('close_splashscreen');
  $('status').textContent = `${COMMANDS.length} commands`;
  document.documentElement.dataset.ready = 'true';
}

window.quillConsole = { COMMANDS, invoke, Channel, listen };
start();
