'use strict';
// The player screen: the song's audio and its words, two lines at a time,
// each syllable filling with colour as the audio element's clock passes it.
// /player#N sings song N; /player plays the evening's queue in order.

(function () {
  const audio = document.getElementById('audio');
  const title = document.getElementById('song-title');
  const countdown = document.getElementById('countdown');
  const slots = [document.getElementById('line0'), document.getElementById('line1')];
  const errorBox = document.getElementById('player-error');
  const note = document.getElementById('player-note');
  const upNext = document.getElementById('up-next');
  const offsetText = document.getElementById('offset');

  const countdownSeconds = 3;  // shown before the first line and after long breaks
  const longBreak = 8;         // seconds without words that count as a break

  let lines = [];              // the timeline's lines
  let slotLine = [-1, -1];     // which line each slot shows
  let offset = 0;              // seconds added to the audio clock (words earlier when > 0)
  let queueMode = false;
  let current = null;          // the queue entry playing, in queue mode
  let loading = 0;

  try { offset = Number(localStorage.getItem('offset')) || 0; } catch (e) { offset = 0; }
  offsetText.textContent = offset.toFixed(2);

  // The syllable sung at time t, as [line, syllable], or null.
  function syllableAt(t) {
    for (let l = 0; l < lines.length; ++l) {
      const line = lines[l];
      if (t < line.start) return null;
      for (let s = 0; s < line.syllables.length; ++s) {
        const syllable = line.syllables[s];
        if (t >= syllable.start && t < syllable.end) return [l, s];
      }
    }
    return null;
  }

  // The line on screen to be sung: the first one not over at time t.
  function lineIndexAt(t) {
    for (let l = 0; l < lines.length; ++l) if (t < lines[l].end) return l;
    return lines.length;
  }

  function fillLine(slot, index) {
    const node = slots[slot];
    slotLine[slot] = index;
    node.replaceChildren();
    node.dataset.line = String(index);
    if (index < 0 || index >= lines.length) return;
    lines[index].syllables.forEach((syllable, s) => {
      const span = element('span', 'syl', syllable.text);
      span.dataset.line = String(index);
      span.dataset.syllable = String(s);
      node.appendChild(span);
    });
  }

  function draw() {
    const t = audio.currentTime + offset;
    const now = lineIndexAt(t);
    // Line n is shown in slot n % 2, so the next line waits in the other slot.
    for (const index of [now, now + 1]) {
      const slot = index % 2;
      if (slotLine[slot] !== index) fillLine(slot, index < lines.length ? index : -1);
    }
    const sung = syllableAt(t);
    for (const node of slots) {
      for (const span of node.children) {
        const l = Number(span.dataset.line);
        const s = Number(span.dataset.syllable);
        const syllable = lines[l].syllables[s];
        let fill = 0;
        if (t >= syllable.end) fill = 1;
        else if (t > syllable.start) fill = (t - syllable.start) / (syllable.end - syllable.start);
        const singing = sung !== null && sung[0] === l && sung[1] === s;
        span.classList.toggle('singing', singing);
        span.classList.toggle('sung', fill >= 1);
        span.style.setProperty('--fill', (fill * 100).toFixed(1) + '%');
      }
    }
    // A countdown before the first line and after a long break.
    let count = '';
    if (now < lines.length) {
      const previousEnd = now === 0 ? 0 : lines[now - 1].end;
      const wait = lines[now].start - t;
      const isBreak = now === 0 || lines[now].start - previousEnd >= longBreak;
      if (isBreak && wait > 0 && wait <= countdownSeconds) count = String(Math.ceil(wait));
    }
    if (countdown.textContent !== count) countdown.textContent = count;
    requestAnimationFrame(draw);
  }

  // Why the audio element could not load url; null when the server was
  // only busy (too many songs being prepared), so it is worth asking again.
  async function explainAudioFailure(url) {
    try {
      const response = await fetch(url, {headers: {Range: 'bytes=0-0'}});
      if (response.ok) return 'The browser cannot play this audio';
      if (response.status === 503 && response.headers.has('Retry-After')) return null;
      const body = await response.json();
      return body.error || 'HTTP ' + response.status;
    } catch (e) {
      return e.message;
    }
  }

  async function loadSong(number) {
    const mine = ++loading;
    lines = [];
    slotLine = [-1, -1];
    fillLine(0, -1);
    fillLine(1, -1);
    showError(errorBox, '');
    showError(note, '');
    audio.removeAttribute('src');
    document.body.dataset.song = String(number);
    document.body.dataset.state = 'loading';
    try {
      const song = await getJson('/api/songs/' + number);
      if (mine !== loading) return;
      title.textContent = song.number + '. ' + (song.title || '');
      if (song.status === 'failed') throw new Error('Song ' + number + ' cannot be played: ' + song.problem);
      if (song.problem) showError(note, 'This song is damaged: ' + song.problem);
      const timeline = await getJson('/api/songs/' + number + '/timeline');
      if (mine !== loading) return;
      lines = timeline.lines;
      if (!song.audio) throw new Error('No audio for this song: the server has no SoundFont');
      audio.src = song.audio;
      audio.onerror = async () => {
        if (mine !== loading) return;
        const reason = await explainAudioFailure(song.audio);
        if (mine !== loading) return;
        if (reason === null) {
          showError(note, 'Preparing the song...');
          setTimeout(() => { if (mine === loading) { audio.src = song.audio; audio.play().catch(() => {}); } }, 2000);
          return;
        }
        showError(errorBox, reason);
        document.body.dataset.state = 'error';
      };
      document.body.dataset.state = 'ready';
      await audio.play().catch(() => { /* the user presses Space */ });
    } catch (e) {
      if (mine !== loading) return;
      showError(errorBox, e.message);
      document.body.dataset.state = 'error';
      if (queueMode) setTimeout(next, 8000);
    }
  }

  async function next() {
    if (!queueMode) return;
    try {
      showQueue(await postJson('/api/queue/next', {}));
    } catch (e) {
      showError(errorBox, e.message);
    }
  }

  function showQueue(state) {
    const playing = state.playing;
    if (playing && (!current || current.id !== playing.id)) {
      current = playing;
      loadSong(playing.song);
    } else if (!playing && current) {
      current = null;
      audio.pause();
      title.textContent = 'The queue is empty';
    }
    const following = state.waiting.slice(0, 3).map((entry) =>
      entry.song + '. ' + entry.title + (entry.singer ? ' (' + entry.singer + ')' : ''));
    upNext.textContent = following.length ? 'Next: ' + following.join(' · ') : '';
    // Nothing playing and songs waiting: start the first one.
    if (!playing && state.waiting.length > 0) next();
    if (!playing && state.waiting.length === 0) {
      title.textContent = 'Add songs to the queue from the song list';
      document.body.dataset.state = 'idle';
    }
  }

  audio.addEventListener('ended', () => { document.body.dataset.state = 'ended'; next(); });
  audio.addEventListener('playing', () => { document.body.dataset.state = 'playing'; });

  document.addEventListener('keydown', (event) => {
    if (event.target && event.target.tagName === 'INPUT') return;
    if (event.key === ' ') {
      event.preventDefault();
      if (audio.paused) audio.play().catch(() => {}); else audio.pause();
    } else if (event.key === 'n' || event.key === 'N') {
      next();
    } else if (event.key === 'ArrowUp' || event.key === 'ArrowDown') {
      event.preventDefault();
      offset = Math.round((offset + (event.key === 'ArrowUp' ? 0.05 : -0.05)) * 100) / 100;
      offsetText.textContent = offset.toFixed(2);
      try { localStorage.setItem('offset', String(offset)); } catch (e) { /* private mode */ }
    }
  });

  const song = /^#([1-9][0-9]{0,4})$/.exec(location.hash);
  if (song) {
    loadSong(Number(song[1]));
  } else {
    queueMode = true;
    document.body.dataset.mode = 'queue';
    watchQueue(showQueue, 1500);
  }
  requestAnimationFrame(draw);
})();
