-- v5: Update account JID format
UPDATE parlo_device SET jid=REPLACE(jid, '.0', '');
