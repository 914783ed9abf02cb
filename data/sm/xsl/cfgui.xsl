<?xml version="1.0" encoding="UTF-8"?>
<!--
  The settings wizard. Input: the settings document (swmgrConfig/settings/value[@key]), on the
  bundle page with the repository's bundleList. Parameters: invalid_setting, linkLogSettings,
  page ('' first page, '2' bundle page after a good check, '3'/'4' options without a check,
  '4' with use_saved_msg/use_err_msg: the result), err_msg, use_saved_msg, use_err_msg,
  showLogSettings, userLevel. The password is never shown: its field is sent only when the
  user chooses to change it.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="ktapage.xsl"/>
  <xsl:output method="html" encoding="UTF-8" indent="no"/>
  <xsl:param name="invalid_setting"/>
  <xsl:param name="linkLogSettings"/>
  <xsl:param name="page"/>
  <xsl:param name="err_msg"/>
  <xsl:param name="use_saved_msg"/>
  <xsl:param name="use_err_msg"/>
  <xsl:param name="showLogSettings"/>
  <xsl:param name="userLevel"/>

  <xsl:variable name="values" select="/swmgrConfig/settings/value"/>
  <xsl:variable name="link">
    <xsl:call-template name="plain"><xsl:with-param name="text" select="$linkLogSettings"/></xsl:call-template>
  </xsl:variable>

  <xsl:template name="hidden">
    <xsl:param name="key"/>
    <input type="hidden" name="{$key}" value="{$values[@key = $key]}"/>
  </xsl:template>

  <xsl:template match="/">
    <xsl:variable name="error">
      <xsl:call-template name="plain"><xsl:with-param name="text" select="$err_msg"/></xsl:call-template>
    </xsl:variable>
    <html>
      <xsl:call-template name="head">
        <xsl:with-param name="title">Settings</xsl:with-param>
      </xsl:call-template>
      <body>
        <h1>Settings</h1>
        <xsl:if test="$invalid_setting = 'true'">
          <p class="error">A value of the form is not valid. Nothing was changed.</p>
        </xsl:if>
        <xsl:if test="string($error) != ''"><p class="error"><xsl:value-of select="$error"/></p></xsl:if>
        <xsl:choose>
          <xsl:when test="$use_saved_msg = 'true' or $use_err_msg = 'true'">
            <xsl:call-template name="result"/>
          </xsl:when>
          <xsl:when test="$page = '2' or $page = '3' or $page = '4'">
            <xsl:call-template name="options"/>
          </xsl:when>
          <xsl:otherwise>
            <xsl:call-template name="repository"/>
          </xsl:otherwise>
        </xsl:choose>
      </body>
    </html>
  </xsl:template>

  <xsl:template name="repository">
    <form class="wizard" method="post" action="/ktagent/configui">
      <input type="hidden" name="page" value="2"/>
      <input type="hidden" name="linkLogSettings" value="{$link}"/>
      <table>
        <tr>
          <td><label for="softwareRepository">Repository server</label></td>
          <td><input type="text" id="softwareRepository" name="softwareRepository"
                     value="{$values[@key = 'softwareRepository']}"/></td>
        </tr>
        <tr>
          <td><label for="srLoginAccountName">Account name</label></td>
          <td><input type="text" id="srLoginAccountName" name="srLoginAccountName"
                     value="{$values[@key = 'srLoginAccountName']}"/></td>
        </tr>
        <tr>
          <td>
            <input type="checkbox" id="changePassword"
                   onclick="document.getElementById('srLoginPassword').disabled = !this.checked"/>
            <label for="changePassword">New password</label>
          </td>
          <td><input type="password" id="srLoginPassword" name="srLoginPassword" value=""
                     disabled="disabled" autocomplete="new-password"/></td>
        </tr>
      </table>
      <p><input type="submit" value="Next"/></p>
    </form>
  </xsl:template>

  <xsl:template name="options">
    <form class="wizard" method="post" action="/ktagent/configui">
      <input type="hidden" name="page" value="3"/>
      <input type="hidden" name="linkLogSettings" value="{$link}"/>
      <xsl:call-template name="hidden"><xsl:with-param name="key" select="'softwareRepository'"/></xsl:call-template>
      <xsl:call-template name="hidden"><xsl:with-param name="key" select="'srLoginAccountName'"/></xsl:call-template>
      <xsl:choose>
        <xsl:when test="string($values[@key = 'softwareRepository']) != ''">
          <p>Repository server: <b><xsl:value-of select="$values[@key = 'softwareRepository']"/></b></p>
        </xsl:when>
        <xsl:otherwise><p>No repository server is set.</p></xsl:otherwise>
      </xsl:choose>
      <table>
        <tr>
          <td><label for="referenceBundlekit">Reference bundle</label></td>
          <td>
            <xsl:variable name="current" select="string($values[@key = 'referenceBundlekit'])"/>
            <xsl:choose>
              <xsl:when test="/swmgrConfig/bundleList/bundle">
                <select id="referenceBundlekit" name="referenceBundlekit">
                  <option value="">(none)</option>
                  <xsl:for-each select="/swmgrConfig/bundleList/bundle">
                    <xsl:variable name="key">
                      <xsl:choose>
                        <xsl:when test="@key"><xsl:value-of select="@key"/></xsl:when>
                        <xsl:otherwise><xsl:value-of select="@fileName"/></xsl:otherwise>
                      </xsl:choose>
                    </xsl:variable>
                    <option value="{$key}">
                      <xsl:if test="$key = $current"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
                      <xsl:choose>
                        <xsl:when test="@name"><xsl:value-of select="@name"/></xsl:when>
                        <xsl:otherwise><xsl:value-of select="$key"/></xsl:otherwise>
                      </xsl:choose>
                    </option>
                  </xsl:for-each>
                </select>
              </xsl:when>
              <xsl:otherwise>
                <input type="text" id="referenceBundlekit" name="referenceBundlekit" value="{$current}"/>
              </xsl:otherwise>
            </xsl:choose>
          </td>
        </tr>
        <xsl:call-template name="yesno">
          <xsl:with-param name="key" select="'versionsMatchSP'"/>
          <xsl:with-param name="label">Versions must match the reference bundle</xsl:with-param>
        </xsl:call-template>
        <xsl:call-template name="yesno">
          <xsl:with-param name="key" select="'mandatorySP'"/>
          <xsl:with-param name="label">The reference bundle is mandatory</xsl:with-param>
        </xsl:call-template>
      </table>
      <p>
        <a href="/ktagent/configui">Back</a>
        <xsl:text> </xsl:text>
        <input type="submit">
          <xsl:attribute name="value">
            <xsl:choose>
              <xsl:when test="translate($link, 'TRUE', 'true') = 'true'">Next</xsl:when>
              <xsl:otherwise>Save</xsl:otherwise>
            </xsl:choose>
          </xsl:attribute>
        </input>
      </p>
    </form>
  </xsl:template>

  <xsl:template name="yesno">
    <xsl:param name="key"/>
    <xsl:param name="label"/>
    <xsl:variable name="current" select="string($values[@key = $key])"/>
    <tr>
      <td><label for="{$key}"><xsl:value-of select="$label"/></label></td>
      <td>
        <select id="{$key}" name="{$key}">
          <option value="">(not set)</option>
          <option value="yes"><xsl:if test="$current = 'yes'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>yes</option>
          <option value="no"><xsl:if test="$current = 'no'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>no</option>
        </select>
      </td>
    </tr>
  </xsl:template>

  <xsl:template name="result">
    <xsl:choose>
      <xsl:when test="$use_saved_msg = 'true'"><p class="saved">The settings were saved.</p></xsl:when>
      <xsl:otherwise><p class="error">The settings were not saved.</p></xsl:otherwise>
    </xsl:choose>
    <table class="grid">
      <tr><th>Repository server</th><td><xsl:value-of select="$values[@key = 'softwareRepository']"/></td></tr>
      <tr><th>Account name</th><td><xsl:value-of select="$values[@key = 'srLoginAccountName']"/></td></tr>
      <tr>
        <th>Reference bundle</th>
        <td>
          <xsl:value-of select="$values[@key = 'referenceBundlekit']"/>
          <xsl:if test="string($values[@key = 'refSPLongName']) != ''">
            (<xsl:value-of select="$values[@key = 'refSPLongName']"/>)
          </xsl:if>
        </td>
      </tr>
      <tr><th>Versions must match</th><td><xsl:value-of select="$values[@key = 'versionsMatchSP']"/></td></tr>
      <tr><th>Reference bundle mandatory</th><td><xsl:value-of select="$values[@key = 'mandatorySP']"/></td></tr>
      <xsl:if test="$showLogSettings = 'true'">
        <tr><th>Days entries are kept</th><td><xsl:value-of select="$values[@key = 'ktLogAgingDays']"/></td></tr>
        <tr><th>Entries per log page</th><td><xsl:value-of select="$values[@key = 'ktLogPageSize']"/></td></tr>
      </xsl:if>
    </table>
    <div class="actions"><a href="/ktagent/configui">Back to the settings</a><a href="/ktagent/log">Event log</a></div>
  </xsl:template>
</xsl:stylesheet>
