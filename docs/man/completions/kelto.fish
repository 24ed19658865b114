# fish completion for kelto. Kept in step with kelto's commands by
# tests/cli/manual_test.cpp.
set -l commands add generate find list most-recent set delete copy export import keychain base64 digest
complete -c kelto -f
complete -c kelto -s h -l help -d 'Show help'
complete -c kelto -s V -l version -d 'Show the version'
complete -c kelto -s k -l keychain -r -F -a 'memory: secret-service: postgresql:' -d 'Keychain location (path, memory:, secret-service:, postgresql:KEYCHAIN@CONNINFO)'
complete -c kelto -l password-file -r -F -d 'Keychain password file (- for standard input)'
complete -c kelto -l no-session-cache -d 'Do not use the session cache'
complete -c kelto -n "not __fish_seen_subcommand_from $commands" -a "$commands"
# The services the keychain holds; never a prompt (standard input is not the terminal).
function __kelto_services
    set -l keychain
    set -l words (commandline -opc)
    for i in (seq (count $words))
        if contains -- $words[$i] -k --keychain; and test $i -lt (count $words)
            set keychain -k $words[(math $i + 1)]
        end
    end
    command $words[1] $keychain list --services 2>/dev/null </dev/null
end
for c in add generate find list set delete copy export import
    complete -c kelto -n "__fish_seen_subcommand_from $c" -s s -l service -r -a '(__kelto_services)' -d Service
    complete -c kelto -n "__fish_seen_subcommand_from $c" -s a -l account -r -d Account
end
complete -c kelto -n "__fish_seen_subcommand_from most-recent" -s s -l service -r -a '(__kelto_services)' -d Service
for c in add generate set
    complete -c kelto -n "__fish_seen_subcommand_from $c" -s l -l label -r -d Label
    complete -c kelto -n "__fish_seen_subcommand_from $c" -s c -l comment -r -d Comment
    complete -c kelto -n "__fish_seen_subcommand_from $c" -s D -l description -r -d Description
    complete -c kelto -n "__fish_seen_subcommand_from $c" -s g -l generic -r -d 'Generic attribute'
end
complete -c kelto -n "__fish_seen_subcommand_from add set" -l invalid -d 'Not valid'
complete -c kelto -n "__fish_seen_subcommand_from add set" -l secret -r -d 'The secret (unsafe)'
complete -c kelto -n "__fish_seen_subcommand_from add" -l secret-file -r -F -d 'Every byte of a file as the secret'
complete -c kelto -n "__fish_seen_subcommand_from list" -l services -d 'Only the services'
complete -c kelto -n "__fish_seen_subcommand_from add generate copy import" -s U -l update -d 'Replace existing items'
complete -c kelto -n "__fish_seen_subcommand_from set" -l valid -d Valid
complete -c kelto -n "__fish_seen_subcommand_from set" -l new-secret -d 'Replace the secret'
complete -c kelto -n "__fish_seen_subcommand_from generate" -l length -r -d Characters
complete -c kelto -n "__fish_seen_subcommand_from generate" -l classes -r -a 'luds lud ld d' -d 'Character classes'
complete -c kelto -n "__fish_seen_subcommand_from generate" -l bytes -r -d 'Raw random bytes'
complete -c kelto -n "__fish_seen_subcommand_from generate find most-recent" -s w -l show-secret -d 'Print the secret'
complete -c kelto -n "__fish_seen_subcommand_from find list most-recent info" -l json -d JSON
complete -c kelto -n "__fish_seen_subcommand_from find" -l clip -d 'Copy to the clipboard'
complete -c kelto -n "__fish_seen_subcommand_from find" -l clip-timeout -r -d 'Seconds until cleared'
complete -c kelto -n "__fish_seen_subcommand_from most-recent" -l modified -d 'By modification date'
complete -c kelto -n "__fish_seen_subcommand_from most-recent" -l added -d 'By creation date'
complete -c kelto -n "__fish_seen_subcommand_from copy" -l from -r -F -d 'Source keychain'
complete -c kelto -n "__fish_seen_subcommand_from copy" -l to -r -F -d 'Target keychain'
complete -c kelto -n "__fish_seen_subcommand_from copy backup" -l to-password-file -r -F -d 'Target password file'
complete -c kelto -n "__fish_seen_subcommand_from copy import" -s n -l dry-run -d 'Write nothing'
complete -c kelto -n "__fish_seen_subcommand_from export" -l with-secrets -d 'Include secrets'
complete -c kelto -n "__fish_seen_subcommand_from export" -s o -l output -r -F -d 'New file'
complete -c kelto -n "__fish_seen_subcommand_from import" -s i -l input -r -F -d 'Export file'
complete -c kelto -n "__fish_seen_subcommand_from keychain; and not __fish_seen_subcommand_from create info lock unlock verify passwd backup restore default" -a 'create info lock unlock verify passwd backup restore default'
complete -c kelto -n "__fish_seen_subcommand_from create" -l kdf-memory -r -d 'Argon2id memory (KiB)'
complete -c kelto -n "__fish_seen_subcommand_from create" -l kdf-iterations -r -d 'Argon2id passes'
complete -c kelto -n "__fish_seen_subcommand_from create" -l kdf-parallelism -r -d 'Argon2id lanes'
complete -c kelto -n "__fish_seen_subcommand_from lock" -l all -d 'Drop every cached key of the session'
complete -c kelto -n "__fish_seen_subcommand_from passwd" -l new-password-file -r -F -d 'New password file'
complete -c kelto -n "__fish_seen_subcommand_from restore" -l force -d 'Replace the keychain there'
complete -c kelto -n "__fish_seen_subcommand_from restore" -F
complete -c kelto -n "__fish_seen_subcommand_from base64; and not __fish_seen_subcommand_from encode decode" -a 'encode decode'
complete -c kelto -n "__fish_seen_subcommand_from encode decode" -l single-line -d 'One line'
complete -c kelto -n "__fish_seen_subcommand_from encode decode digest" -F
complete -c kelto -n "__fish_seen_subcommand_from digest" -l text -r -d 'Digest this text'
