// The event data frame both the official client and molvek receive in the tests.
export const eventJSON = JSON.stringify({
  schema: '2.0',
  header: { event_id: 'ev-1', event_type: 'im.message.receive_v1', create_time: '1700000000000', token: '', app_id: 'cli_app', tenant_key: 'tk' },
  event: {
    sender: { sender_id: { open_id: 'ou_alice', union_id: 'on_alice', user_id: 'u_alice' }, sender_type: 'user', tenant_key: 'tk' },
    message: { message_id: 'om_1', chat_id: 'oc_team', chat_type: 'group', message_type: 'text', content: JSON.stringify({ text: '@_user_1 hello there' }), mentions: [{ key: '@_user_1', id: { open_id: 'ou_bot' }, name: 'Molvek Bot' }] },
  },
});

export function eventFrame(payload = eventJSON, headers = [['message_id', 'msg-frame-1'], ['trace_id', 'tr-9'], ['sum', '1'], ['seq', '0']]) {
  return {
    seq_id: 41, log_id: 42, service: 33, method: 1,
    headers: [['type', 'event'], ...headers],
    payload_encoding: 'json', payload_type: 'event', payload, log_id_new: 'lid-new',
  };
}
