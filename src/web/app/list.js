'use strict';
// The song list: search as one types, details and downloads, the queue.

(function () {
  const search = document.getElementById('search');
  const count = document.getElementById('count');
  const rows = document.querySelector('#songs tbody');
  const more = document.getElementById('more');
  const listError = document.getElementById('list-error');
  const singer = document.getElementById('singer');
  const queueList = document.getElementById('queue');
  const nowPlaying = document.getElementById('now-playing');
  const queueError = document.getElementById('queue-error');
  const pageSize = 100;

  let query = '';
  let shown = 0;
  let generation = 0;  // answers to an older query are dropped

  try { singer.value = localStorage.getItem('singer') || ''; } catch (e) { /* private mode */ }
  singer.addEventListener('change', () => {
    try { localStorage.setItem('singer', singer.value); } catch (e) { /* private mode */ }
  });

  function songRow(song) {
    const row = element('tr', 'song status-' + song.status);
    row.dataset.number = String(song.number);
    row.appendChild(element('td', 'number', song.number));
    const title = element('td', 'title', song.title || '(no words)');
    if (song.status !== 'ok') title.appendChild(element('span', 'badge', song.status));
    row.appendChild(title);
    row.appendChild(element('td', 'time', formatDuration(song.seconds)));
    const actions = element('td', 'actions');
    const add = element('button', 'add', 'Queue');
    add.type = 'button';
    add.disabled = song.status === 'failed';
    add.addEventListener('click', (event) => { event.stopPropagation(); addToQueue(song.number); });
    actions.appendChild(add);
    const play = element('a', 'button play', 'Sing');
    play.href = '/player#' + song.number;
    actions.appendChild(play);
    row.appendChild(actions);
    row.addEventListener('click', () => showDetails(song.number));
    return row;
  }

  async function load(reset) {
    const mine = reset ? ++generation : generation;
    const offset = reset ? 0 : shown;
    const url = '/api/songs?q=' + encodeURIComponent(query) + '&offset=' + offset + '&limit=' + pageSize;
    try {
      const page = await getJson(url);
      if (mine !== generation) return;
      if (reset) { rows.replaceChildren(); shown = 0; }
      for (const song of page.songs) rows.appendChild(songRow(song));
      shown += page.songs.length;
      count.textContent = page.total + (page.total === 1 ? ' song' : ' songs');
      rows.dataset.query = query;  // what the rows shown answer
      more.hidden = shown >= page.total;
      showError(listError, '');
    } catch (e) {
      if (mine === generation) showError(listError, 'The list could not be loaded: ' + e.message);
    }
  }

  let timer = 0;
  search.addEventListener('input', () => {
    clearTimeout(timer);
    timer = setTimeout(() => { query = search.value; load(true); }, 80);
  });
  more.addEventListener('click', () => load(false));

  async function showDetails(number) {
    const panel = document.getElementById('details');
    const problem = document.getElementById('details-problem');
    const downloads = document.getElementById('details-downloads');
    try {
      const song = await getJson('/api/songs/' + number);
      document.getElementById('details-title').textContent = song.number + '. ' + (song.title || '(no words)');
      document.getElementById('details-info').textContent = formatDuration(song.seconds);
      showError(problem, song.problem ? 'This song is ' + song.status + ': ' + song.problem : '');
      downloads.replaceChildren();
      const names = {midi: 'MIDI', kar: 'Karaoke (.kar)', lrc: 'Lyrics (.lrc)', audio: 'Audio', video: 'Video'};
      for (const [kind, url] of Object.entries(song.downloads)) {
        const link = element('a', 'button download', names[kind] || kind);
        link.href = url;
        link.setAttribute('download', '');
        downloads.appendChild(link);
      }
      panel.hidden = false;
    } catch (e) {
      showError(problem, e.message);
      panel.hidden = false;
    }
  }

  function entryItem(entry, removable) {
    const item = element('li', 'entry');
    item.dataset.song = String(entry.song);
    item.appendChild(element('span', 'number', entry.song));
    item.appendChild(element('span', 'title', entry.title || '(no words)'));
    if (entry.singer) item.appendChild(element('span', 'singer', entry.singer));
    if (removable) {
      const remove = element('button', 'remove', '×');
      remove.type = 'button';
      remove.title = 'Take out of the queue';
      remove.addEventListener('click', async () => {
        try { queue.refresh(await postJson('/api/queue/remove', {id: entry.id})); }
        catch (e) { showError(queueError, e.message); }
      });
      item.appendChild(remove);
    }
    return item;
  }

  function showQueue(state) {
    nowPlaying.replaceChildren();
    if (state.playing) {
      nowPlaying.appendChild(element('span', 'label', 'Now: '));
      nowPlaying.appendChild(entryItem(state.playing, false));
    }
    queueList.replaceChildren(...state.waiting.map((entry) => entryItem(entry, true)));
  }

  // One request at a time, so that songs are queued in the order they were
  // clicked, however quickly.
  let adding = Promise.resolve();
  function addToQueue(number) {
    const wanted = {song: number, singer: singer.value.trim()};
    adding = adding.then(async () => {
      try {
        queue.refresh(await postJson('/api/queue', wanted));
        showError(queueError, '');
      } catch (e) {
        showError(queueError, 'Not queued: ' + e.message);
      }
    });
  }

  const queue = watchQueue(showQueue, 1500);
  load(true);
})();
