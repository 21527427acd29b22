# Host names of the maker's services that more than one part of the build
# writes down: each is named once here. The staging API host goes into the
# page's content security policy (src/app_config) and into the HTTP scope of the
# permission data (shell/acl/permissions.json, as ${staging_api_host}).
set(QUILLMARK_STAGING_API_HOST "staging-api.quillmark.app")
