<?xml version="1.0" encoding="UTF-8"?>
<!--
  The lite repository's folder page. Input: the options file "ktrm.conf"
  (ktrmoptions/settings[@active='1'] holds the folder). Parameters: operator ('true'), lastpage
  ('true' after a folder was saved), invalid_dir ('true' when the submitted folder was refused),
  OldRepo (the running repository's folder before the change, empty while it is off) and NewRepo
  (the submitted folder). The form posts pagenum=1 and watchfolder.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="operator"/>
  <xsl:param name="lastpage"/>
  <xsl:param name="invalid_dir"/>
  <xsl:param name="OldRepo"/>
  <xsl:param name="NewRepo"/>

  <xsl:template match="/">
    <xsl:variable name="current"
        select="(/ktrmoptions/settings[@active = '1'][string(.) != ''])[1]"/>
    <xsl:variable name="old">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$OldRepo"/></xsl:call-template>
    </xsl:variable>
    <xsl:variable name="new">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$NewRepo"/></xsl:call-template>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Repository folder</xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Repository folder</h1>
        <xsl:choose>
          <xsl:when test="$invalid_dir = 'true'">
            <p class="error" id="invalid">The folder "<xsl:value-of select="$new"/>" was not
            saved: give the absolute path of an existing folder, without links, "." or ".."
            parts, other than "/".</p>
          </xsl:when>
          <xsl:when test="$lastpage = 'true' and string($old) != '' and string($old) = string($new)">
            <p class="saved" id="saved">The repository folder stays
            "<xsl:value-of select="$new"/>": nothing changed.</p>
          </xsl:when>
          <xsl:when test="$lastpage = 'true' and string($old) != ''">
            <p class="saved" id="saved">The repository folder changed from
            "<xsl:value-of select="$old"/>" to "<xsl:value-of select="$new"/>". The catalog is
            rebuilt from the new folder at its next run.</p>
          </xsl:when>
          <xsl:when test="$lastpage = 'true'">
            <p class="saved" id="saved">The folder "<xsl:value-of select="$new"/>" was saved.
            The repository is not running; it starts with this folder at the agent's next
            start.</p>
          </xsl:when>
        </xsl:choose>
        <table class="grid">
          <tr><th>Current folder</th></tr>
          <tr>
            <td id="current">
              <xsl:choose>
                <xsl:when test="$current"><xsl:value-of select="$current"/></xsl:when>
                <xsl:otherwise><span class="note">none</span></xsl:otherwise>
              </xsl:choose>
            </td>
          </tr>
        </table>
        <xsl:if test="$operator = 'true'">
          <form class="wizard" method="post" action="/ktrepository/ktrmfolder">
            <input type="hidden" name="pagenum" value="1"/>
            <table>
              <tr>
                <td><label for="watchfolder">New folder</label></td>
                <td>
                  <input type="text" id="watchfolder" name="watchfolder" size="60">
                    <xsl:attribute name="value">
                      <xsl:choose>
                        <xsl:when test="$invalid_dir = 'true'"><xsl:value-of select="$new"/></xsl:when>
                        <xsl:otherwise><xsl:value-of select="$current"/></xsl:otherwise>
                      </xsl:choose>
                    </xsl:attribute>
                  </input>
                </td>
              </tr>
            </table>
            <p><input type="submit" id="save" value="Save"/></p>
          </form>
        </xsl:if>
        <div class="actions">
          <a href="/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/catalog&amp;format=html">Catalog</a>
          <a href="/cgi-bin/ktagent/cgi?legacyuri=/ktrepository/autoupdate">Automatic updates</a>
        </div>
      </body>
    </html>
  </xsl:template>
</xsl:stylesheet>
